// The reader link's state as tests see it: read in one piece through the link's own accessor,
// and, for the few cases a reader cannot produce on cue, forced under the link's lock.
#pragma once

#include <string>

#include "link/link.h"
#include "link/link_internal.h"

namespace linkstate {

inline LINK_SNAPSHOT Now(PSMARTCARD_EXTENSION smartcard) {
    LINK_SNAPSHOT snapshot;
    QueryLinkState(smartcard, &snapshot);
    return snapshot;
}

// Runs change(fields) with the link's lock held.
template <class Change>
void Force(PSMARTCARD_EXTENSION smartcard, Change change) {
    KIRQL irql;
    KeAcquireSpinLock(&LinkLock(smartcard), &irql);
    change(LinkStateOf(smartcard));
    KeReleaseSpinLock(&LinkLock(smartcard), irql);
}

// Whether the standing read's cancel event is signalled.
inline bool ReadCancelledSignalled(PSMARTCARD_EXTENSION smartcard) {
    return KeReadStateEvent(&LinkStateOf(smartcard).ReadCancelledEvent) != 0;
}

// The hand-over's recent changes, oldest first, as "EVENT>STATE" words.
inline std::string HistoryText(ULONGLONG history) {
    static const char* const kStates[] = {"IDLE", "POSTED", "HANDED_OVER", "FAILED", "CANCELLED"};
    static const char* const kEvents[] = {"POST",   "KEEP",      "HAND_OVER", "END",  "FAIL",
                                          "CANCEL", "GIVE_BACK", "FORGET",    "LAPSE"};
    std::string text = "link history:";
    for (int i = LINK_HISTORY_DEPTH - 1; i >= 0; --i) {
        const unsigned entry = unsigned(history >> (8 * i)) & 0xFF;
        if (entry == 0) continue;
        const unsigned event = entry >> 4, state = entry & 0x0F;
        text += ' ';
        text += event < LINK_READ_EVENT_COUNT ? kEvents[event] : "?";
        text += '>';
        text += state < LINK_READ_STATE_COUNT ? kStates[state] : "?";
    }
    return text;
}

inline std::string HistoryText(PSMARTCARD_EXTENSION smartcard) {
    return HistoryText(Now(smartcard).ReadHistory);
}

}  // namespace linkstate
