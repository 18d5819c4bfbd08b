// The command exchange: one command to the reader and its reply back.
//
// The exchange trusts neither the reader's counts nor what a failed read leaves behind:
// - no more than 6 bytes are taken from one data chunk, and nothing is written past the
//   caller's ReplyCapacity, whatever total the reply header announces;
// - the packet buffer is zero-filled before every read, so a read that brought nothing (it
//   failed after the lower driver accepted it, or moved no bytes) reads as an empty data chunk
//   instead of the previous packet seen a second time; an empty chunk ends the exchange as a
//   failed read, so a failing pipe cannot keep it looping;
// - replies arrive in transfers that own their buffers, so a read that outlives its limit
//   never writes into this exchange's packet.
#include "../guards.h"
#include "link.h"
#include "link_internal.h"

namespace {

constexpr UCHAR kAbortCommand[PACKET_SIZE] = {
    PKT_COMMAND, CMD_HEADER_BYTES, CMD_ABORT, 0, 0, 0, 0, 0};

class Exchange {
 public:
    explicit Exchange(PSMARTCARD_EXTENSION SmartcardExtension)
        : ext_(SmartcardExtension), reader_(SmartcardExtension->ReaderExtension) {}

    // Ends the exchange: the standing read goes back up when this exchange took it over.
    NTSTATUS End(NTSTATUS status) {
        if (taken_) {
            SetLinkFlag(reader_->ReadPending, FALSE);
            (void)StartEventRead(ext_);
        }
        return status;
    }

    // Abandons the command at the reader; the standing read stays down.
    NTSTATUS Abort(NTSTATUS status) {
        SetLinkFlag(reader_->ReadCancelled, FALSE);
        SetLinkFlag(reader_->DevExt->ShutdownSeen, FALSE);
        (void)WritePacket(ext_, kAbortCommand, TIMEOUT_ABORT_MS);
        return status;
    }

    // A card event that arrived in place of a reply packet.
    NTSTATUS CardEvent(const UCHAR* packet) {
        if (packet[1] == EVT_CARD_STATUS && packet[2] == 0) {
            SetCardState(ext_, SCARD_ABSENT);
            SetLinkFlag(reader_->ReadPending, FALSE);
            CompleteTrackingIrp(ext_);
            return STATUS_NO_MEDIA;
        }
        return End(STATUS_IO_TIMEOUT);
    }

    // Takes the packet the standing read left waiting, if there is one.
    bool TakeWaitingPacket(UCHAR* packet) {
        SpinLockGuard hold(ext_->OsData->SpinLock);
        if (!LinkFlag(reader_->PacketWaiting)) return false;
        RtlCopyMemory(packet, reader_->EventPacket, PACKET_SIZE);
        SetLinkFlag(reader_->PacketWaiting, FALSE);
        return true;
    }

    NTSTATUS ReadReplyPacket(UCHAR* packet) {
        RtlZeroMemory(packet, PACKET_SIZE);
        return ReadPacket(ext_, packet, TIMEOUT_REPLY_PACKET_MS);
    }

    bool ReadFailed() const { return LinkFlag(reader_->ReadFailed); }

    void Take() { taken_ = true; }

 private:
    PSMARTCARD_EXTENSION ext_;
    READER_EXTENSION* reader_;
    bool taken_ = false;
};

bool IsReplyEnd(const UCHAR* packet) {
    return packet[0] == PKT_REPLY &&
           (packet[2] == REPLY_STATUS_CANCELLED || packet[2] == REPLY_STATUS_MUTE);
}

}  // namespace

NTSTATUS ExchangeCommand(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR* Header, const UCHAR* Data,
                         ULONG DataLength, UCHAR* Status, UCHAR* Reply, ULONG ReplyCapacity,
                         ULONG* ReplyLength) {
    // Only 16 bits of length reach the reader; a longer command would go out cut.
    if (DataLength > COMMAND_DATA_MAX) return STATUS_INVALID_PARAMETER;

    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    PDEVICE_EXTENSION devExt = reader->DevExt;
    Exchange exchange(SmartcardExtension);
    NTSTATUS result = STATUS_SUCCESS;
    UCHAR packet[PACKET_SIZE] = {};

    Header[3] = static_cast<UCHAR>(DataLength & 0xFF);
    Header[4] = static_cast<UCHAR>((DataLength >> 8) & 0xFF);

    if (LinkFlag(reader->ReadPending) && DataLength == 0) {
        exchange.Take();
        result = WriteAndAwaitEvent(SmartcardExtension, Header, TIMEOUT_NONE);
        if (LinkFlag(reader->ReadCancelled)) {
            return exchange.Abort(STATUS_INVALID_DEVICE_REQUEST);
        }
    } else {
        (void)WritePacket(SmartcardExtension, Header, TIMEOUT_COMMAND_HEADER_MS);
        ULONG sent = 0;
        while (sent < DataLength) {
            UCHAR chunk[PACKET_SIZE] = {};
            const ULONG n = DataLength - sent < CHUNK_DATA_MAX ? DataLength - sent : CHUNK_DATA_MAX;
            chunk[0] = PKT_DATA;
            chunk[1] = static_cast<UCHAR>(n);
            RtlCopyMemory(&chunk[2], Data + sent, n);
            sent += n;
            if (!LinkFlag(reader->CardPresent) && LinkFlag(reader->RequireCard)) {
                return STATUS_NO_MEDIA;
            }
            if (sent == DataLength && Reply != nullptr) {
                exchange.Take();
                (void)WriteAndAwaitEvent(SmartcardExtension, chunk, TIMEOUT_NONE);
                if (LinkFlag(devExt->ShutdownSeen) || LinkFlag(reader->ReadCancelled)) {
                    return exchange.Abort(STATUS_NO_MEDIA);
                }
                break;
            }
            (void)WritePacket(SmartcardExtension, chunk, TIMEOUT_DATA_CHUNK_MS);
        }
    }

    if (Reply == nullptr) return exchange.End(result);

    // The first reply packet: the one the standing read caught, or the next from the pipe.
    if (exchange.ReadFailed()) return STATUS_NO_MEDIA;
    if (!exchange.TakeWaitingPacket(packet)) (void)exchange.ReadReplyPacket(packet);
    if (packet[0] == PKT_EVENT) return exchange.CardEvent(packet);
    if (packet[0] != PKT_REPLY) return exchange.End(STATUS_INVALID_DEVICE_REQUEST);
    const UCHAR headerBytes = packet[1];
    if (headerBytes < REPLY_HEADER_BYTES_MIN || headerBytes > REPLY_HEADER_BYTES_MAX) {
        return exchange.End(STATUS_INVALID_DEVICE_REQUEST);
    }
    *Status = packet[2];
    ULONG total = 0;
    if (headerBytes >= 2) total = packet[3];
    if (headerBytes >= 3) total += 256U * packet[4];
    if (total == 0) {
        *ReplyLength = 0;
        return exchange.End(result);
    }

    // The reply data, chunk by chunk.
    ULONG received = 0;
    while (received < total) {
        if (exchange.ReadFailed()) return STATUS_NO_MEDIA;
        result = exchange.ReadReplyPacket(packet);
        if (!NT_SUCCESS(result) || result == STATUS_TIMEOUT) {
            if (exchange.ReadFailed()) return STATUS_NO_MEDIA;
            return exchange.End(STATUS_IO_TIMEOUT);
        }
        if (packet[0] == PKT_EVENT) return exchange.CardEvent(packet);
        if (IsReplyEnd(packet)) {
            *Status = packet[2];
            *ReplyLength = 0;
            if (packet[2] == REPLY_STATUS_MUTE) SetCardState(SmartcardExtension, SCARD_SWALLOWED);
            return exchange.End(STATUS_SUCCESS);
        }
        if (packet[0] != PKT_DATA) return exchange.End(STATUS_INVALID_DEVICE_REQUEST);
        const ULONG n = packet[1];
        if (n == 0) {
            // Nothing arrived: the read failed after it was accepted, or moved no bytes.
            if (exchange.ReadFailed()) return STATUS_NO_MEDIA;
            return exchange.End(STATUS_IO_TIMEOUT);
        }
        if (n > CHUNK_DATA_MAX) return exchange.End(STATUS_INVALID_DEVICE_REQUEST);
        if (received < ReplyCapacity) {
            const ULONG room = ReplyCapacity - received;
            RtlCopyMemory(Reply + received, &packet[2], n < room ? n : room);
        }
        received += n;
    }
    *ReplyLength = received < ReplyCapacity ? received : ReplyCapacity;
    if (total > ReplyCapacity) return exchange.End(STATUS_BUFFER_OVERFLOW);
    return exchange.End(result);
}
