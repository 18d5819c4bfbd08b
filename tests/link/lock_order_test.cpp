// The link's lock order (OsData->SpinLock before the cancel spin lock) is checked by the
// verifier in every run: taking the pair the other way round is reported.
#include "link/link_fixture.hpp"

namespace linktest {
namespace {

class LockOrderTest : public LinkTest {};

TEST_F(LockOrderTest, TakingTheCardLockUnderTheCancelLockIsReported) {
    auto tracking = Track(IOCTL_SMARTCARD_IS_ABSENT);
    Settle();
    CompleteTrackingIrp(sc());  // the card lock, then the cancel spin lock
    ASSERT_TRUE(emu::verifier::Clean()) << emu::verifier::Describe();

    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&sc()->OsData->SpinLock, &irql);
    KeReleaseSpinLock(&sc()->OsData->SpinLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);

    EXPECT_EQ(BreachRules(), std::vector<emu::Rule>{emu::Rule::SpinLockOrder});
    emu::verifier::Clear();
}

}  // namespace
}  // namespace linktest
