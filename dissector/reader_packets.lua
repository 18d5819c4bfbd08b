-- Wireshark dissector for the keypad reader's packet protocol: 8-byte packets on one interrupt
-- OUT and one interrupt IN endpoint of a vendor-specific interface. Byte 0 is the packet kind,
-- whose meaning depends on the direction: host to reader a data chunk, a command header or a
-- card control packet; reader to host a data chunk, a reply header or a card event.
--
-- Use: tshark -X lua_script:dissector/reader_packets.lua -r capture.pcap
-- (or copy the file into Wireshark's personal plugins folder). The dissector registers for
-- interrupt transfers of interface class 0xFF, which Wireshark learns from the configuration
-- descriptor in the capture; "Decode As..." applies it to other captures.

local proto = Proto("kpreader", "Keypad reader packets")

local PACKET_SIZE = 8
local CHUNK_DATA_MAX = 6

local OUT_KINDS = { [0] = "data chunk", [1] = "command header", [2] = "card control" }
local IN_KINDS = { [0] = "data chunk", [1] = "reply header", [2] = "card event" }

local COMMANDS = {
    [0x02] = "CMD_GET_VERSION",
    [0x17] = "CMD_ABORT",
    [0x1F] = "CMD_VENDOR_READ",
    [0x21] = "CMD_TRANSMIT_APDU",
    [0x2F] = "CMD_VENDOR_WRITE",
    [0x3F] = "CMD_VENDOR_SIGNAL",
    [0x41] = "CMD_GET_PIN_INFO",
    [0x42] = "CMD_VERIFY_PIN_START",
    [0x44] = "CMD_GET_KEY",
    [0x45] = "CMD_VERIFY_PIN_FINISH",
    [0x46] = "CMD_PIN_ABORT",
}

local CONTROLS = {
    [0x01] = "CTL_POWER_UP",
    [0x09] = "CTL_GET_STATUS",
    [0x0B] = "CTL_POWER_DOWN",
    [0x15] = "CTL_WARM_RESET",
}

local EVENTS = { [0x81] = "EVT_CARD_STATUS" }
local CARD_STATUS = { [0] = "no card", [1] = "card present" }

local REPLY_STATUSES = {
    [2] = "PIN entry aborted",
    [3] = "key reported",
    [5] = "success",
    [6] = "timeout",
    [7] = "cancelled by the user",
    [8] = "error with detail",
    [15] = "card error",
}

local f = proto.fields
f.kind = ProtoField.uint8("kpreader.kind", "Packet kind", base.DEC)
f.direction = ProtoField.string("kpreader.direction", "Direction")
f.header_bytes = ProtoField.uint8("kpreader.header_bytes", "Header bytes after byte 1", base.DEC)
f.command = ProtoField.uint8("kpreader.command", "Command", base.HEX, COMMANDS)
f.length = ProtoField.uint16("kpreader.length", "Command data length", base.DEC)
f.apdu_case = ProtoField.uint8("kpreader.apdu_case", "APDU case", base.DEC)
f.control = ProtoField.uint8("kpreader.control", "Control code", base.HEX, CONTROLS)
f.parameter = ProtoField.uint8("kpreader.parameter", "Control parameter", base.HEX)
f.event = ProtoField.uint8("kpreader.event", "Event code", base.HEX, EVENTS)
f.event_value = ProtoField.uint8("kpreader.event_value", "Event value", base.DEC)
f.card_present = ProtoField.bool("kpreader.card_present", "Card present")
f.reply_status = ProtoField.uint8("kpreader.reply_status", "Reply status", base.DEC,
    REPLY_STATUSES)
f.total = ProtoField.uint16("kpreader.total", "Reply data length", base.DEC)
f.chunk_length = ProtoField.uint8("kpreader.chunk_length", "Chunk data bytes", base.DEC)
f.chunk_data = ProtoField.bytes("kpreader.chunk_data", "Chunk data")
f.chunk_offset = ProtoField.uint16("kpreader.chunk_offset", "Offset in the data", base.DEC)
f.chunk_of = ProtoField.uint16("kpreader.chunk_of", "Data length announced", base.DEC)

local e_malformed = ProtoExpert.new("kpreader.malformed", "Malformed packet",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_short = ProtoExpert.new("kpreader.short", "Transfer shorter than a packet",
    expert.group.MALFORMED, expert.severity.WARN)
proto.experts = { e_malformed, e_short }

local usb_direction = Field.new("usb.endpoint_address.direction")
local usb_device = Field.new("usb.device_address")

-- Data chunks follow a command header (host to reader) or a reply header (reader to host) until
-- the announced length has travelled. The first pass follows each device's two streams and
-- notes, for every chunk, where it lies in its command's or reply's data.
local streams = {}
local chunk_notes = {}

function proto.init()
    streams = {}
    chunk_notes = {}
end

local function stream(device, inbound)
    local key = tostring(device) .. (inbound and "in" or "out")
    local s = streams[key]
    if s == nil then
        s = { expected = 0, seen = 0 }
        streams[key] = s
    end
    return s
end

local function name_of(table, value)
    return table[value] or string.format("0x%02X", value)
end

local function dissect_data(buffer, pinfo, tree, inbound, device)
    local n = buffer(1, 1):uint()
    tree:add(f.chunk_length, buffer(1, 1))
    if n == 0 or n > CHUNK_DATA_MAX then
        tree:add_proto_expert_info(e_malformed, "chunk length must be 1 to 6")
        return string.format("DATA n=%d (malformed)", n)
    end
    tree:add(f.chunk_data, buffer(2, n))
    local s = stream(device, inbound)
    if not pinfo.visited then
        if s.expected > s.seen then
            chunk_notes[pinfo.number] = { offset = s.seen, total = s.expected }
            s.seen = s.seen + n
        end
    end
    local note = chunk_notes[pinfo.number]
    local text = string.format("DATA n=%d %s", n, tostring(buffer(2, n):bytes()))
    if note ~= nil then
        tree:add(f.chunk_offset, note.offset):set_generated()
        tree:add(f.chunk_of, note.total):set_generated()
        text = text .. string.format(" [%d-%d of %d]", note.offset + 1, note.offset + n, note.total)
    end
    return text
end

local function dissect_command(buffer, pinfo, tree, device)
    tree:add(f.header_bytes, buffer(1, 1))
    local code = buffer(2, 1):uint()
    local length = buffer(3, 2):le_uint()
    tree:add(f.command, buffer(2, 1))
    tree:add_le(f.length, buffer(3, 2))
    local text = string.format("COMMAND %s data=%d", name_of(COMMANDS, code), length)
    if code == 0x21 then
        tree:add(f.apdu_case, buffer(5, 1))
        text = text .. string.format(" case=%d", buffer(5, 1):uint())
    end
    if not pinfo.visited then
        local s = stream(device, false)
        s.expected = length
        s.seen = 0
    end
    return text
end

local function dissect_reply(buffer, pinfo, tree, device)
    local n = buffer(1, 1):uint()
    tree:add(f.header_bytes, buffer(1, 1))
    if n == 0 or n > 6 then
        tree:add_proto_expert_info(e_malformed, "reply header bytes must be 1 to 6")
        return string.format("REPLY n=%d (malformed)", n)
    end
    local status = buffer(2, 1):uint()
    tree:add(f.reply_status, buffer(2, 1))
    -- The total counts only the length bytes that n says are present.
    local total = 0
    if n >= 3 then
        total = buffer(3, 2):le_uint()
        tree:add_le(f.total, buffer(3, 2))
    elseif n == 2 then
        total = buffer(3, 1):uint()
        tree:add(f.total, buffer(3, 1))
    else
        tree:add(f.total, 0):set_generated()
    end
    if not pinfo.visited then
        local s = stream(device, true)
        s.expected = total
        s.seen = 0
    end
    return string.format("REPLY status=%d (%s) total=%d", status,
        REPLY_STATUSES[status] or "unknown", total)
end

local function dissect_control(buffer, tree)
    local code = buffer(1, 1):uint()
    tree:add(f.control, buffer(1, 1))
    tree:add(f.parameter, buffer(2, 1))
    return string.format("CONTROL %s param=0x%02X", name_of(CONTROLS, code), buffer(2, 1):uint())
end

local function dissect_event(buffer, pinfo, tree, device)
    local code = buffer(1, 1):uint()
    local value = buffer(2, 1):uint()
    tree:add(f.event, buffer(1, 1))
    tree:add(f.event_value, buffer(2, 1))
    if code ~= 0x81 then
        return string.format("EVENT code=0x%02X value=%d", code, value)
    end
    if value == 0 or value == 1 then
        tree:add(f.card_present, buffer(2, 1), value == 1)
    end
    -- An event ends whatever reply data the host was still waiting for.
    if not pinfo.visited then
        local s = stream(device, true)
        s.expected = 0
        s.seen = 0
    end
    return string.format("EVENT EVT_CARD_STATUS %s", CARD_STATUS[value] or ("value=" .. value))
end

function proto.dissector(buffer, pinfo, tree)
    local length = buffer:len()
    if length == 0 then
        return 0
    end
    local direction = usb_direction()
    local inbound = direction ~= nil and direction.value == 1
    local device_field = usb_device()
    local device = device_field ~= nil and device_field.value or 0

    pinfo.cols.protocol = "KPREADER"
    local subtree = tree:add(proto, buffer(0, length))
    subtree:add(f.direction, inbound and "reader to host" or "host to reader"):set_generated()
    if length < PACKET_SIZE then
        subtree:add_proto_expert_info(e_short)
        pinfo.cols.info = string.format("short transfer (%d bytes)", length)
        return length
    end

    local kind = buffer(0, 1):uint()
    local kinds = inbound and IN_KINDS or OUT_KINDS
    subtree:add(f.kind, buffer(0, 1)):append_text(" (" .. (kinds[kind] or "unknown") .. ")")
    local text
    if kind == 0 then
        text = dissect_data(buffer, pinfo, subtree, inbound, device)
    elseif kind == 1 and not inbound then
        text = dissect_command(buffer, pinfo, subtree, device)
    elseif kind == 1 then
        text = dissect_reply(buffer, pinfo, subtree, device)
    elseif kind == 2 and not inbound then
        text = dissect_control(buffer, subtree)
    elseif kind == 2 then
        text = dissect_event(buffer, pinfo, subtree, device)
    else
        subtree:add_proto_expert_info(e_malformed, "unknown packet kind")
        text = string.format("KIND %d (unknown)", kind)
    end
    pinfo.cols.info = text
    return length
end

DissectorTable.get("usb.interrupt"):add(0xFF, proto)
