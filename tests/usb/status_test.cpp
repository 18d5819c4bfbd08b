// Status names in traces and test messages: every status the driver's sources name prints as
// that name, and the name reads back as the same value.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "usb_fixture.hpp"

namespace usbtest {
namespace {

// The NTSTATUS values the emulated kernel's header defines; a driver constant that merely
// begins with STATUS_ (a status-word size, say) is not one.
std::set<std::string> NtStatusDefinitions() {
    std::ifstream file(BRISVEL_SOURCE_DIR "/platform/kernel/include/emu/ntkernel.h");
    std::stringstream text;
    text << file.rdbuf();
    const std::string s = text.str();
    const std::regex definition(R"(#define\s+(STATUS_[A-Z0-9_]+)\s+\(\(NTSTATUS\))");
    std::set<std::string> names;
    for (std::sregex_iterator it(s.begin(), s.end(), definition), end; it != end; ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

std::set<std::string> StatusNamesInDriverSources() {
    const std::set<std::string> statuses = NtStatusDefinitions();
    std::set<std::string> names;
    const std::regex token(R"(\bSTATUS_[A-Z0-9_]+\b)");
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(BRISVEL_SOURCE_DIR "/src")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        const std::string s = text.str();
        for (std::sregex_iterator it(s.begin(), s.end(), token), end; it != end; ++it) {
            if (statuses.count(it->str())) names.insert(it->str());
        }
    }
    return names;
}

TEST(StatusNames, EveryStatusOfTheDriverPrintsByName) {
    const std::set<std::string> names = StatusNamesInDriverSources();
    ASSERT_TRUE(names.count("STATUS_NO_MEDIA")) << "the scan found the driver's statuses";
    for (const std::string& name : names) {
        const std::optional<NTSTATUS> value = emu::usb::NtStatusFromName(name);
        ASSERT_TRUE(value.has_value()) << name << " has no name in the trace";
        // STATUS_WAIT_0 is STATUS_SUCCESS by another name.
        if (name == "STATUS_WAIT_0") continue;
        EXPECT_EQ(emu::usb::NtStatusName(*value), name);
    }
}

TEST(StatusNames, UnknownValuesPrintInHexadecimal) {
    EXPECT_EQ(emu::usb::NtStatusName(static_cast<NTSTATUS>(0xC0DE0001)), "0xC0DE0001");
    EXPECT_EQ(emu::usb::NtStatusFromName("STATUS_NOT_A_STATUS"), std::nullopt);
}

}  // namespace
}  // namespace usbtest
