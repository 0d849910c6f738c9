-- SPDX-License-Identifier: MIT
-- qvlib.lua: a Wireshark dissector for the link frames of QV7200 and QV8800 readers, as the
-- library (QVLIB_TRACE=FILE.pcapng) and the emulator (qvemu --trace FILE.pcapng) capture them.
--
--   wireshark -X lua_script:/usr/share/qvlib/wireshark/qvlib.lua reader.pcapng
--   tshark -X lua_script:qvlib.lua -r reader.pcapng -T fields -e qvlib.command -e qvlib.status
--
-- A capture holds one packet per frame on link type USER0: the command or status byte, the
-- length byte, then the payload or data. The interface description names the family and the
-- side that wrote it ("host side": an outbound frame is a request; "reader side": an inbound
-- one is). Requests and replies of one exchange are put together (segments of a request, frames
-- of a reply, the pieces of an APDU) and the whole is decoded where its layout is fixed. Every
-- frame that does not hold together is marked malformed; the dissector itself never fails.

local qvlib = Proto("qvlib", "QV reader link")

local COMMANDS = {
    [0] = "reader-info", [1] = "power-down", [2] = "rf-field", [3] = "start-scan",
    [4] = "stop-scan", [7] = "load-card-state", [8] = "read-card-state",
    [12] = "serial-number", [16] = "search-type-a", [17] = "halt-type-a",
    [18] = "search-type-b", [19] = "halt-type-b", [20] = "activate-card",
    [21] = "apdu-piece", [22] = "end-card-link", [23] = "mifare-save-key",
    [24] = "mifare-auth-stored-key", [25] = "mifare-auth-key", [26] = "mifare-read",
    [27] = "mifare-write", [28] = "mifare-value", [29] = "mifare-init-value",
    [48] = "iso15693-inventory", [49] = "iso15693-tag-control",
    [50] = "iso15693-data-control", [51] = "iso15693-read", [52] = "iso15693-write",
    [53] = "iso15693-free-write", [54] = "iso15693-free-read", [64] = "qtag-single-band",
    [65] = "qtag-full-band", [66] = "scan-result", [85] = "synchronise",
}

-- The family a command belongs to; the others are common to both.
local QV7200_ONLY = {[7] = 1, [8] = 1, [16] = 1, [17] = 1, [18] = 1, [19] = 1, [20] = 1,
    [21] = 1, [22] = 1, [23] = 1, [24] = 1, [25] = 1, [26] = 1, [27] = 1, [28] = 1, [29] = 1,
    [48] = 1, [49] = 1, [50] = 1, [51] = 1, [52] = 1, [53] = 1, [54] = 1}
local QV8800_ONLY = {[64] = 1, [65] = 1, [66] = 1}

local SEND_NEXT_FRAME = 127
local APDU_PIECE = 21

-- Status 0 is acceptance, 127 the request for the next request frame, anything else a refusal;
-- the refusals are named as the emulated reader gives them (docs/emulator.md).
local STATUSES = {
    [0] = "accepted", [1] = "refused: unknown command", [2] = "refused: bad payload",
    [3] = "refused: command of the other family", [4] = "refused: nothing in the field",
    [5] = "refused: the card cannot", [6] = "refused: no card link",
    [7] = "refused: no free CID", [8] = "refused: collision", [9] = "refused: tag error",
    [127] = "send the next request frame",
}

local ISO15693_COMMANDS = {
    [0x01] = "Inventory", [0x02] = "Stay quiet", [0x20] = "Read single block",
    [0x21] = "Write single block", [0x22] = "Lock block", [0x23] = "Read multiple blocks",
    [0x24] = "Write multiple blocks", [0x25] = "Select", [0x26] = "Reset to ready",
    [0x27] = "Write AFI", [0x28] = "Lock AFI", [0x29] = "Write DSFID", [0x2A] = "Lock DSFID",
    [0x2B] = "Get system information", [0x2C] = "Get multiple block security status",
}
local ISO15693_ERRORS = {
    [0x01] = "command not supported", [0x02] = "command not recognised",
    [0x03] = "option not supported", [0x0F] = "unknown error", [0x10] = "block not available",
    [0x11] = "block already locked", [0x12] = "block locked, content cannot change",
    [0x13] = "block not programmed", [0x14] = "block not locked",
}
local TAG_CONTROL = {[0] = "stay quiet", [1] = "select", [2] = "reset to ready", [3] = "deselect"}
local DATA_CONTROL = {[0] = "write AFI", [1] = "write DSFID", [2] = "lock AFI",
    [3] = "lock block", [4] = "lock DSFID", [5] = "get system information"}
local READ_FORMS = {[0] = "one block", [1] = "one block with security status",
    [2] = "several blocks", [3] = "several blocks with security status"}
local WRITE_FORMS = {[0] = "one block", [1] = "several blocks"}
local ADDRESS_MODES = {[2] = "addressed (UID follows)"}
local RF = {[0] = "off", [1] = "on"}
local KEY_TYPES = {[0x60] = "key A", [0x61] = "key B", [0] = "key A", [1] = "key B"}

local INSTRUCTIONS = {
    [0x04] = "DEACTIVATE FILE", [0x0E] = "ERASE BINARY", [0x20] = "VERIFY",
    [0x24] = "CHANGE REFERENCE DATA", [0x2C] = "RESET RETRY COUNTER", [0x44] = "ACTIVATE FILE",
    [0x70] = "MANAGE CHANNEL", [0x82] = "EXTERNAL AUTHENTICATE", [0x84] = "GET CHALLENGE",
    [0x88] = "INTERNAL AUTHENTICATE", [0xA4] = "SELECT", [0xB0] = "READ BINARY",
    [0xB2] = "READ RECORD", [0xC0] = "GET RESPONSE", [0xCA] = "GET DATA",
    [0xD0] = "WRITE BINARY", [0xD6] = "UPDATE BINARY", [0xDA] = "PUT DATA",
    [0xDC] = "UPDATE RECORD", [0xE2] = "APPEND RECORD",
}
local STATUS_WORDS = {
    [0x9000] = "normal processing", [0x6281] = "part of the data may be corrupted",
    [0x6282] = "end of file reached before Le bytes", [0x6283] = "selected file invalidated",
    [0x6300] = "verification failed", [0x6581] = "memory failure", [0x6700] = "wrong length",
    [0x6881] = "logical channel not supported", [0x6882] = "secure messaging not supported",
    [0x6981] = "command incompatible with file structure",
    [0x6982] = "security status not satisfied", [0x6983] = "authentication method blocked",
    [0x6984] = "reference data not usable", [0x6985] = "conditions of use not satisfied",
    [0x6986] = "command not allowed (no current EF)", [0x6A80] = "incorrect data field",
    [0x6A81] = "function not supported", [0x6A82] = "file or application not found",
    [0x6A83] = "record not found", [0x6A84] = "not enough memory space in the file",
    [0x6A86] = "incorrect parameters P1-P2", [0x6A87] = "Lc inconsistent with P1-P2",
    [0x6A88] = "referenced data not found", [0x6B00] = "wrong parameters P1-P2",
    [0x6D00] = "instruction not supported", [0x6E00] = "class not supported",
    [0x6F00] = "no precise diagnosis",
}

local function status_word_name(sw)
    local known = STATUS_WORDS[sw]
    if known then return known end
    local sw1, sw2 = math.floor(sw / 256), sw % 256
    if sw1 == 0x61 then return string.format("%d response bytes still available", sw2) end
    if sw1 == 0x6C then return string.format("wrong Le: %d bytes available", sw2) end
    if sw1 == 0x63 and sw2 >= 0xC0 then
        return string.format("verification failed, %d tries left", sw2 - 0xC0)
    end
    if sw1 == 0x90 or sw1 == 0x91 then return "normal processing" end
    return "unknown status word"
end

local function command_name(code)
    return COMMANDS[code] or "unknown"
end

local function status_name(status)
    if status >= 128 then return "another reply frame follows" end
    return STATUSES[status] or "refused"
end

local f = {
    kind = ProtoField.string("qvlib.kind", "Frame"),
    command = ProtoField.uint8("qvlib.command", "Command", base.DEC, COMMANDS, 0x7F),
    more = ProtoField.bool("qvlib.more", "More pieces follow", 8, nil, 0x80),
    status = ProtoField.uint8("qvlib.status", "Status", base.DEC, STATUSES, 0x7F),
    more_frames = ProtoField.bool("qvlib.more_frames", "Another reply frame follows", 8, nil,
        0x80),
    send_next = ProtoField.bool("qvlib.send_next", "Reader asks for the next request frame"),
    length = ProtoField.uint8("qvlib.length", "Length", base.DEC),
    payload = ProtoField.bytes("qvlib.payload", "Payload"),
    data = ProtoField.bytes("qvlib.data", "Data"),
    request_command = ProtoField.uint8("qvlib.request_command", "Reply to", base.DEC, COMMANDS),
    reassembled = ProtoField.uint16("qvlib.reassembled", "Reassembled length", base.DEC),
    leftover = ProtoField.bytes("qvlib.leftover", "Drained leftover bytes"),

    identity = ProtoField.string("qvlib.info.identity", "Identity"),
    info_bytes6 = ProtoField.bytes("qvlib.info.bytes6", "Bytes 6-7"),
    version = ProtoField.uint16("qvlib.info.version", "Version", base.HEX),
    info_bytes10 = ProtoField.bytes("qvlib.info.bytes10", "Bytes 10-12"),
    serial = ProtoField.bytes("qvlib.serial", "Serial number"),
    rf = ProtoField.uint8("qvlib.rf", "RF field", base.DEC, RF),
    scan_arg1 = ProtoField.uint8("qvlib.scan.arg1", "Scan argument 1", base.HEX),
    scan_arg2 = ProtoField.uint8("qvlib.scan.arg2", "Scan argument 2", base.HEX),
    scan_fixed = ProtoField.uint8("qvlib.scan.fixed", "Fixed byte", base.HEX),
    sync = ProtoField.uint8("qvlib.sync", "Synchronisation byte", base.HEX),

    request_mode = ProtoField.uint8("qvlib.card.request_mode", "Request mode", base.DEC,
        {[0] = "idle cards", [1] = "all cards"}),
    card_type = ProtoField.uint8("qvlib.card.type", "Card type", base.HEX),
    activation_type = ProtoField.uint8("qvlib.card.activation_type", "Card type", base.HEX, nil,
        0xF0),
    cid = ProtoField.uint8("qvlib.card.cid", "CID", base.DEC, nil, 0x0F),
    uid = ProtoField.bytes("qvlib.card.uid", "UID"),
    pupi = ProtoField.bytes("qvlib.card.pupi", "PUPI"),
    card_rest = ProtoField.bytes("qvlib.card.rest", "Rest of the record"),
    protocol_state = ProtoField.bytes("qvlib.card.state", "Protocol state"),
    state_cid = ProtoField.uint8("qvlib.card.state_cid", "CID", base.DEC, nil, 0x0F),
    search_fixed = ProtoField.bytes("qvlib.card.search_fixed", "Fixed bytes"),

    apdu = ProtoField.bytes("qvlib.apdu", "Command APDU"),
    cla = ProtoField.uint8("qvlib.apdu.cla", "CLA", base.HEX),
    ins = ProtoField.uint8("qvlib.apdu.ins", "INS", base.HEX, INSTRUCTIONS),
    p1 = ProtoField.uint8("qvlib.apdu.p1", "P1", base.HEX),
    p2 = ProtoField.uint8("qvlib.apdu.p2", "P2", base.HEX),
    lc = ProtoField.uint16("qvlib.apdu.lc", "Lc", base.DEC),
    le = ProtoField.uint32("qvlib.apdu.le", "Le", base.DEC),
    apdu_data = ProtoField.bytes("qvlib.apdu.data", "Data"),
    response = ProtoField.bytes("qvlib.apdu.response", "Response APDU"),
    sw = ProtoField.uint16("qvlib.apdu.sw", "Status word", base.HEX),
    sw_name = ProtoField.string("qvlib.apdu.sw_name", "Status word meaning"),

    key_type = ProtoField.uint8("qvlib.mifare.key_type", "Key type", base.HEX, KEY_TYPES),
    key_number = ProtoField.uint8("qvlib.mifare.key_number", "Key number", base.DEC),
    key = ProtoField.bytes("qvlib.mifare.key", "Key"),
    card_serial = ProtoField.bytes("qvlib.mifare.card_serial", "Card serial"),
    block = ProtoField.uint8("qvlib.mifare.block", "Block", base.DEC),
    block_data = ProtoField.bytes("qvlib.mifare.data", "Block data"),
    operation = ProtoField.uint8("qvlib.mifare.operation", "Operation", base.HEX),
    transfer_block = ProtoField.uint8("qvlib.mifare.transfer_block", "Transfer block", base.DEC),
    value = ProtoField.int32("qvlib.mifare.value", "Value", base.DEC),

    option = ProtoField.uint8("qvlib.iso15693.option", "Option", base.HEX),
    fixed16 = ProtoField.uint8("qvlib.iso15693.fixed", "Fixed byte", base.HEX),
    tag_entry = ProtoField.bytes("qvlib.iso15693.entry", "Tag"),
    resp_flags = ProtoField.uint8("qvlib.iso15693.response_flags", "Response flags", base.HEX),
    resp_error = ProtoField.bool("qvlib.iso15693.error", "Error", 8, nil, 0x01),
    error_code = ProtoField.uint8("qvlib.iso15693.error_code", "Error code", base.HEX,
        ISO15693_ERRORS),
    dsfid = ProtoField.uint8("qvlib.iso15693.dsfid", "DSFID", base.HEX),
    afi = ProtoField.uint8("qvlib.iso15693.afi", "AFI", base.HEX),
    tag_uid = ProtoField.bytes("qvlib.iso15693.uid", "UID"),
    tag_operation = ProtoField.uint8("qvlib.iso15693.tag_operation", "Operation", base.DEC,
        TAG_CONTROL),
    data_operation = ProtoField.uint8("qvlib.iso15693.data_operation", "Operation", base.DEC,
        DATA_CONTROL),
    address_mode = ProtoField.uint8("qvlib.iso15693.address_mode", "Address mode", base.DEC,
        ADDRESS_MODES),
    data_byte = ProtoField.uint8("qvlib.iso15693.data_byte", "Data byte", base.HEX),
    read_form = ProtoField.uint8("qvlib.iso15693.read_form", "Read form", base.DEC, READ_FORMS),
    write_form = ProtoField.uint8("qvlib.iso15693.write_form", "Write form", base.DEC,
        WRITE_FORMS),
    first_block = ProtoField.uint8("qvlib.iso15693.first_block", "First block", base.DEC),
    block_count = ProtoField.uint8("qvlib.iso15693.block_count", "Block count byte", base.DEC),
    security = ProtoField.uint8("qvlib.iso15693.security", "Block security status", base.HEX,
        {[0] = "not locked", [1] = "locked"}),
    tag_block = ProtoField.bytes("qvlib.iso15693.block", "Block"),
    tag_data = ProtoField.bytes("qvlib.iso15693.data", "Data"),
    req_flags = ProtoField.uint8("qvlib.iso15693.flags", "Request flags", base.HEX),
    flag_subcarrier = ProtoField.bool("qvlib.iso15693.flags.subcarrier", "Two subcarriers", 8,
        nil, 0x01),
    flag_rate = ProtoField.bool("qvlib.iso15693.flags.high_rate", "High data rate", 8, nil, 0x02),
    flag_inventory = ProtoField.bool("qvlib.iso15693.flags.inventory", "Inventory", 8, nil, 0x04),
    flag_extension = ProtoField.bool("qvlib.iso15693.flags.extension", "Protocol extension", 8,
        nil, 0x08),
    flag_select = ProtoField.bool("qvlib.iso15693.flags.select", "Select (or AFI, inventory)",
        8, nil, 0x10),
    flag_address = ProtoField.bool("qvlib.iso15693.flags.address",
        "Address (or one slot, inventory)", 8, nil, 0x20),
    flag_option = ProtoField.bool("qvlib.iso15693.flags.option", "Option", 8, nil, 0x40),
    tag_command = ProtoField.uint8("qvlib.iso15693.command", "Tag command", base.HEX,
        ISO15693_COMMANDS),
    parameters = ProtoField.bytes("qvlib.iso15693.parameters", "Parameters"),
    info_flags = ProtoField.uint8("qvlib.iso15693.info_flags", "Information flags", base.HEX),
    block_number_max = ProtoField.uint8("qvlib.iso15693.blocks_less_one", "Blocks less one",
        base.DEC),
    block_size_max = ProtoField.uint8("qvlib.iso15693.block_size_less_one",
        "Block size less one", base.DEC),
    ic_reference = ProtoField.uint8("qvlib.iso15693.ic_reference", "IC reference", base.HEX),
    mask_length = ProtoField.uint8("qvlib.iso15693.mask_length", "Mask length (bits)", base.DEC),

    band = ProtoField.uint8("qvlib.qtag.band", "Band", base.DEC),
    qtag = ProtoField.bytes("qvlib.qtag.record", "Tag"),
    qtag_id = ProtoField.bytes("qvlib.qtag.id", "Tag id"),
    signal = ProtoField.uint8("qvlib.qtag.signal", "Signal", base.DEC),
    band_count = ProtoField.uint8("qvlib.qtag.band_count", "Bands", base.DEC),
    band_length = ProtoField.uint8("qvlib.qtag.length", "Data length", base.DEC),
    band_data = ProtoField.bytes("qvlib.qtag.data", "Band data"),
    tag_count = ProtoField.uint8("qvlib.qtag.count", "Tag count", base.DEC),
    band_mask = ProtoField.uint16("qvlib.qtag.mask", "Bands holding data", base.HEX),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
qvlib.fields = field_list

local e_malformed = ProtoExpert.new("qvlib.malformed", "Malformed frame",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_layout = ProtoExpert.new("qvlib.layout", "Payload does not match the command's layout",
    expert.group.MALFORMED, expert.severity.WARN)
local e_refused = ProtoExpert.new("qvlib.refused", "The reader refused the command",
    expert.group.RESPONSE_CODE, expert.severity.NOTE)
local e_note = ProtoExpert.new("qvlib.note", "Trace note", expert.group.COMMENTS_GROUP,
    expert.severity.NOTE)
local e_family = ProtoExpert.new("qvlib.family", "Command of the other family",
    expert.group.PROTOCOL, expert.severity.WARN)
-- A fault of this dissector, caught: the frame is shown as far as it got.
local e_internal = ProtoExpert.new("qvlib.internal", "Frame not decoded", expert.group.MALFORMED,
    expert.severity.ERROR)
qvlib.experts = {e_malformed, e_layout, e_refused, e_note, e_family, e_internal}

local fx_direction = Field.new("frame.packet_flags_direction")
local fx_description = Field.new("frame.interface_description")
local fx_interface = Field.new("frame.interface_id")
local fx_comment = Field.new("frame.comment")

local INBOUND, OUTBOUND = 1, 2

-- What the first pass learned, by frame number, so that a frame decodes the same however often
-- and in whatever order it is shown again.
local frames = {}
-- The exchange under way on each interface, during the first pass.
local exchanges = {}

function qvlib.init()
    frames = {}
    exchanges = {}
end

-- A reader over a range of a buffer: each take checks that the bytes are there; a missing byte
-- marks the layout short instead of failing.
local function cursor(tvb, tree, start, stop)
    local c = {tvb = tvb, tree = tree, at = start, stop = stop, short = false}
    function c.left() return c.stop - c.at end
    function c.take(field, count, little)
        if c.short or count <= 0 or c.at + count > c.stop then
            if count > 0 then c.short = true end
            return nil
        end
        local range = c.tvb(c.at, count)
        if little then c.tree:add_le(field, range) else c.tree:add(field, range) end
        c.at = c.at + count
        return range
    end
    function c.rest(field)
        if c.left() > 0 then return c.take(field, c.left()) end
        return nil
    end
    function c.finish(expect_whole)
        if c.short then
            c.tree:add_proto_expert_info(e_layout, "fewer bytes than the layout needs")
        elseif expect_whole and c.left() > 0 then
            c.tree:add_proto_expert_info(e_layout,
                string.format("%d bytes more than the layout holds", c.left()))
        end
    end
    return c
end

local function family_of(description)
    if description then
        local family = string.match(description, "(QV%d%d%d%d)")
        if family then return family end
    end
    return nil
end

-- The 15693 flags and command of a raw request frame (commands 53 and 54).
local function decode_raw_15693_request(c)
    if c.left() == 0 then
        c.short = true
        return c.finish(false)
    end
    local flags = c.tvb(c.at, 1)
    local sub = c.tree:add(f.req_flags, flags)
    c.at = c.at + 1
    for _, bit in ipairs({f.flag_subcarrier, f.flag_rate, f.flag_inventory, f.flag_extension,
                          f.flag_select, f.flag_address, f.flag_option}) do
        sub:add(bit, flags)
    end
    c.take(f.tag_command, 1)
    local value = flags:uint()
    local inventory = value % 8 >= 4
    if not inventory and value % 64 >= 32 then c.take(f.tag_uid, 8) end
    if inventory then
        if value % 32 >= 16 then c.take(f.afi, 1) end
        c.take(f.mask_length, 1)
    end
    c.rest(f.parameters)
    c.finish(false)
end

local function decode_raw_15693_reply(c)
    local flags = c.take(f.resp_flags, 1)
    if not flags then return c.finish(false) end
    c.tree:add(f.resp_error, flags)
    if flags:uint() % 2 == 1 then
        c.take(f.error_code, 1)
    else
        c.rest(f.tag_data)
    end
    c.finish(false)
end

local function decode_card_record(c)
    local type_range = c.take(f.card_type, 1)
    if not type_range then return c.finish(false) end
    if type_range:uint() == 0x60 then
        c.take(f.pupi, 4)
        c.rest(f.card_rest)
    else
        c.rest(f.uid)
    end
    c.finish(false)
end

-- A command APDU (ISO/IEC 7816-4): header, then Lc and data and Le in short or extended form.
-- Returns the INS byte's range.
local function decode_apdu_command(c)
    if c.left() < 4 then
        c.short = true
        c.finish(false)
        return nil
    end
    c.take(f.cla, 1)
    local ins = c.take(f.ins, 1)
    c.take(f.p1, 1)
    c.take(f.p2, 1)
    local rest = c.left()
    if rest == 0 then return ins end  -- case 1
    local first = c.tvb(c.at, 1):uint()
    if rest == 1 then  -- case 2, short
        c.take(f.le, 1)
    elseif first == 0 and rest == 3 then  -- case 2, extended
        c.at = c.at + 1
        c.take(f.le, 2)
    elseif first == 0 and rest > 3 then  -- cases 3 and 4, extended
        c.at = c.at + 1
        local lc = c.tvb(c.at, 2):uint()
        c.take(f.lc, 2)
        c.take(f.apdu_data, lc)
        if c.left() == 2 then c.take(f.le, 2) end
        c.finish(true)
    else  -- cases 3 and 4, short
        c.take(f.lc, 1)
        c.take(f.apdu_data, first)
        if c.left() == 1 then c.take(f.le, 1) end
        c.finish(true)
    end
    return ins
end

local function decode_apdu_response(c)
    if c.left() < 2 then
        c.short = true
        return c.finish(false), nil
    end
    if c.left() > 2 then c.take(f.apdu_data, c.left() - 2) end
    local sw = c.take(f.sw, 2)
    local name = status_word_name(sw:uint())
    c.tree:add(f.sw_name, sw, name)
    return sw:uint(), name
end

-- Payload decoders by command: function(c, family) for the request's whole payload.
local REQUESTS = {
    [0] = function(c) c.finish(true) end,
    [1] = function(c) c.finish(true) end,
    [2] = function(c) c.take(f.rf, 1) c.finish(true) end,
    [3] = function(c, family)
        if family == "QV8800" or (family == nil and c.left() == 3) then
            c.take(f.scan_fixed, 1) c.take(f.scan_arg2, 1) c.take(f.scan_arg1, 1)
        else
            c.take(f.scan_arg1, 1) c.take(f.scan_arg2, 1)
        end
        c.finish(true)
    end,
    [4] = function(c) c.finish(true) end,
    [7] = function(c) c.take(f.protocol_state, 5) c.finish(true) end,
    [8] = function(c) c.finish(true) end,
    [12] = function(c) c.finish(true) end,
    [16] = function(c) c.take(f.request_mode, 1) c.finish(true) end,
    [18] = function(c) c.take(f.request_mode, 1) c.take(f.search_fixed, 3) c.finish(true) end,
    -- The card record, its type byte with the CID in the low four bits.
    [20] = function(c)
        if c.left() == 0 then return c.finish(false) end
        local first = c.tvb(c.at, 1)
        c.tree:add(f.activation_type, first)
        c.tree:add(f.cid, first)
        c.at = c.at + 1
        if math.floor(first:uint() / 16) == 6 then
            c.take(f.pupi, 4)
            c.rest(f.card_rest)
        else
            c.rest(f.uid)
        end
        c.finish(false)
    end,
    [21] = function(c)
        local sub = c.tree:add(f.apdu, c.tvb(c.at, c.left()))
        local inner = cursor(c.tvb, sub, c.at, c.stop)
        local ins = decode_apdu_command(inner)
        c.at = c.stop
        return ins
    end,
    [22] = function(c) c.finish(true) end,
    [23] = function(c)
        c.take(f.key_type, 1) c.take(f.key_number, 1) c.take(f.key, 6) c.finish(true)
    end,
    [24] = function(c)
        c.take(f.key_type, 1) c.take(f.card_serial, 4) c.take(f.key_number, 1)
        c.take(f.block, 1) c.finish(true)
    end,
    [25] = function(c)
        c.take(f.key_type, 1) c.take(f.card_serial, 4) c.take(f.key, 6) c.take(f.block, 1)
        c.finish(true)
    end,
    [26] = function(c) c.take(f.block, 1) c.finish(true) end,
    [27] = function(c) c.take(f.block, 1) c.rest(f.block_data) c.finish(true) end,
    [28] = function(c)
        c.take(f.operation, 1) c.take(f.block, 1) c.take(f.transfer_block, 1)
        c.take(f.value, 4, true) c.finish(true)
    end,
    [29] = function(c) c.take(f.block, 1) c.take(f.value, 4, true) c.finish(true) end,
    [48] = function(c) c.take(f.option, 1) c.take(f.fixed16, 1) c.finish(true) end,
    [49] = function(c)
        c.take(f.tag_operation, 1)
        if c.left() > 0 then c.take(f.tag_uid, 8) end
        c.finish(true)
    end,
    [50] = function(c)
        local operation = c.take(f.data_operation, 1)
        local mode = c.take(f.address_mode, 1)
        if mode and mode:uint() == 2 then c.take(f.tag_uid, 8) end
        local op = operation and operation:uint()
        if op == 0 or op == 1 or op == 3 then c.take(f.data_byte, 1) end
        c.finish(true)
    end,
    [51] = function(c)
        local form = c.take(f.read_form, 1)
        local mode = c.take(f.address_mode, 1)
        if mode and mode:uint() == 2 then c.take(f.tag_uid, 8) end
        c.take(f.first_block, 1)
        if form and form:uint() ~= 0 then c.take(f.block_count, 1) end
        c.finish(true)
    end,
    [52] = function(c)
        local form = c.take(f.write_form, 1)
        local mode = c.take(f.address_mode, 1)
        if mode and mode:uint() == 2 then c.take(f.tag_uid, 8) end
        c.take(f.first_block, 1)
        if form and form:uint() == 1 then c.take(f.block_count, 1) end
        while not c.short and c.left() >= 4 do c.take(f.tag_block, 4) end
        c.finish(true)
    end,
    [53] = decode_raw_15693_request,
    [54] = decode_raw_15693_request,
    [64] = function(c) c.take(f.band, 1) c.finish(true) end,
    [65] = function(c) c.finish(true) end,
    [66] = function(c) c.finish(true) end,
    [85] = function(c) c.take(f.sync, 1) c.finish(true) end,
}

local function qtag_header(c)
    local start = c.at
    local sub = c.tree:add(f.qtag, c.tvb(start, math.min(5, c.left())))
    local inner = cursor(c.tvb, sub, c.at, c.stop)
    inner.take(f.qtag_id, 4)
    inner.take(f.signal, 1)
    return sub, inner
end

-- Reply decoders by command: function(c, request) for the reply's whole data; `request` is a
-- ByteArray of the whole request payload, or nil when the capture does not hold it.
local REPLIES = {
    [0] = function(c)
        c.take(f.identity, 6) c.take(f.info_bytes6, 2) c.take(f.version, 2, true)
        c.take(f.info_bytes10, 3) c.finish(true)
    end,
    [8] = function(c)
        local state = c.take(f.protocol_state, 5)
        if state then c.tree:add(f.state_cid, c.tvb(c.at - 3, 1)) end
        c.finish(true)
    end,
    [12] = function(c) c.take(f.serial, 16) c.finish(true) end,
    [16] = decode_card_record,
    [18] = decode_card_record,
    [20] = function(c)
        local state = c.take(f.protocol_state, 5)
        if state then c.tree:add(f.state_cid, c.tvb(c.at - 3, 1)) end
        c.finish(true)
    end,
    [21] = function(c)
        local sub = c.tree:add(f.response, c.tvb(c.at, c.left()))
        local inner = cursor(c.tvb, sub, c.at, c.stop)
        local sw, name = decode_apdu_response(inner)
        c.at = c.stop
        return sw, name
    end,
    [26] = function(c) c.rest(f.block_data) end,
    [48] = function(c)
        while c.left() >= 10 do
            local sub = c.tree:add(f.tag_entry, c.tvb(c.at, 10))
            local inner = cursor(c.tvb, sub, c.at, c.at + 10)
            inner.take(f.resp_flags, 1) inner.take(f.dsfid, 1) inner.take(f.tag_uid, 8)
            c.at = c.at + 10
        end
        c.finish(true)
    end,
    -- Get system information (operation 5): the ISO 15693 answer after its response flags.
    [50] = function(c, request)
        local operation = request and request:len() > 0 and request:get_index(0) or nil
        if operation ~= 5 then return c.rest(f.tag_data) end
        local flags = c.take(f.info_flags, 1)
        c.take(f.tag_uid, 8)
        local value = flags and flags:uint() or 0
        if value % 2 == 1 then c.take(f.dsfid, 1) end
        if value % 4 >= 2 then c.take(f.afi, 1) end
        if value % 8 >= 4 then c.take(f.block_number_max, 1) c.take(f.block_size_max, 1) end
        if value % 16 >= 8 then c.take(f.ic_reference, 1) end
        c.finish(true)
    end,
    [51] = function(c, request)
        local form = request and request:len() > 0 and request:get_index(0) or nil
        local secured = form == 1 or form == 3
        while c.left() >= (secured and 5 or 4) do
            if secured then c.take(f.security, 1) end
            c.take(f.tag_block, 4)
        end
        c.finish(form ~= nil)
    end,
    [53] = decode_raw_15693_reply,
    [54] = decode_raw_15693_reply,
    [64] = function(c)
        while c.left() > 0 and not c.short do
            local sub, inner = qtag_header(c)
            local length = inner.take(f.band_length, 1)
            if length then inner.take(f.band_data, length:uint()) end
            sub:set_len(inner.at - c.at)
            c.short = inner.short
            c.at = inner.at
        end
        c.finish(true)
    end,
    [65] = function(c)
        while c.left() > 0 and not c.short do
            local sub, inner = qtag_header(c)
            local count = inner.take(f.band_count, 1)
            for _ = 1, count and count:uint() or 0 do
                inner.take(f.band, 1)
                local length = inner.take(f.band_length, 1)
                if length then inner.take(f.band_data, length:uint()) end
            end
            sub:set_len(inner.at - c.at)
            c.short = inner.short
            c.at = inner.at
        end
        c.finish(true)
    end,
    [66] = function(c)
        local count = c.take(f.tag_count, 1)
        for _ = 1, count and count:uint() or 0 do
            if c.left() == 0 then
                c.short = true
                break
            end
            local sub, inner = qtag_header(c)
            inner.take(f.band_mask, 2, true)
            sub:set_len(inner.at - c.at)
            c.short = inner.short
            c.at = inner.at
        end
        c.finish(true)
    end,
}

-- Decodes the whole payload (or data) of an exchange: in the frame's own bytes when one frame
-- held it all, else in a buffer of the reassembled bytes.
local function decode_whole(decoders, code, tvb, tree, offset, whole, own_length, extra)
    local decoder = decoders[code]
    if not decoder or not whole then return nil end
    if whole:len() == 0 and decoders == REPLIES then return nil end
    local buffer, start = tvb, offset
    if whole:len() ~= own_length then
        buffer = whole:tvb("Reassembled")
        start = 0
        tree:add(f.reassembled, buffer(), whole:len()):set_generated()
    end
    return decoder(cursor(buffer, tree, start, start + whole:len()), extra)
end

-- Updates the interface's exchange with one frame, during the first pass only.
local function follow(key, is_request, code, body)
    local exchange = exchanges[key]
    if is_request then
        local command = code % 128
        local more = code >= 128
        if not exchange or exchange.done or exchange.command ~= command or
           exchange.request_done then
            exchange = {command = command, request = ByteArray.new(), request_frames = 0,
                        reply = ByteArray.new(), reply_frames = 0}
            exchanges[key] = exchange
        end
        exchange.request = exchange.request .. body
        exchange.request_frames = exchange.request_frames + 1
        exchange.request_done = not more
        return {command = command, request = not more and exchange.request or nil,
                request_frames = exchange.request_frames}
    end
    if not exchange or exchange.done then return {} end
    exchange.reply = exchange.reply .. body
    exchange.reply_frames = exchange.reply_frames + 1
    local final = code < 128 and not (code == SEND_NEXT_FRAME and not exchange.request_done)
    if final then exchange.done = true end
    return {command = exchange.command, request = exchange.request,
            reply = final and exchange.reply or nil, reply_frames = exchange.reply_frames}
end

local function dissect(tvb, pinfo, root)
    pinfo.cols.protocol = "QVLIB"
    local size = tvb:len()
    local tree = root:add(qvlib, tvb())
    local comment = fx_comment()
    comment = comment and comment.value or nil
    if comment then tree:add_proto_expert_info(e_note, comment) end

    local direction = fx_direction()
    direction = direction and direction.value or nil
    local description = fx_description()
    description = description and description.value or ""
    local reader_side = string.find(description, "reader side", 1, true) ~= nil
    local is_request
    if direction == OUTBOUND then is_request = not reader_side
    elseif direction == INBOUND then is_request = reader_side end
    if is_request ~= nil then
        pinfo.cols.src = is_request and "host" or "reader"
        pinfo.cols.dst = is_request and "reader" or "host"
    end

    if size == 0 then
        pinfo.cols.info = "no bytes" .. (comment and (": " .. comment) or "")
        return
    end
    if comment and string.find(comment, "drained", 1, true) then
        tree:add(f.leftover, tvb())
        pinfo.cols.info = string.format("%d leftover bytes, drained", size)
        return
    end

    local family = family_of(description)
    if is_request == nil then
        tree:add_proto_expert_info(e_malformed, "the capture gives no direction for this frame")
        pinfo.cols.info = "frame of unknown direction"
        return
    end

    local code = tvb(0, 1):uint()
    tree:add(f.kind, tvb(0, 1), is_request and "request" or "reply")
    if is_request then
        tree:add(f.command, tvb(0, 1))
        tree:add(f.more, tvb(0, 1))
    else
        tree:add(f.status, tvb(0, 1))
        tree:add(f.more_frames, tvb(0, 1))
        if code == SEND_NEXT_FRAME then tree:add(f.send_next, tvb(0, 1), true) end
    end
    if size < 2 then
        tree:add_proto_expert_info(e_malformed, "a frame is at least its two header bytes")
        pinfo.cols.info = is_request and "request cut in its header" or "reply cut in its header"
        return
    end
    local announced = tvb(1, 1):uint()
    local length_item = tree:add(f.length, tvb(1, 1))
    local present = size - 2
    local body_length = math.min(present, announced)
    if present < announced then
        length_item:add_proto_expert_info(e_malformed,
            string.format("%d of %d announced bytes came", present, announced))
    elseif present > announced then
        tree:add_proto_expert_info(e_malformed,
            string.format("%d bytes beyond the announced length", present - announced))
    end
    local body = body_length > 0 and tvb(2, body_length) or nil
    if body then tree:add(is_request and f.payload or f.data, body) end

    local interface = fx_interface()
    local key = interface and interface.value or 0
    local learned = frames[pinfo.number]
    if not learned then
        local bytes = body and body:bytes() or ByteArray.new()
        -- A cut frame ends its exchange: what it holds is shown but not put together.
        if present < announced then
            local exchange = exchanges[key]
            learned = {command = is_request and code % 128 or (exchange and exchange.command)}
            exchanges[key] = nil
        else
            learned = follow(key, is_request, code, bytes)
        end
        frames[pinfo.number] = learned
    end

    local command = learned.command
    local info
    if is_request then
        info = string.format("> %s (%d)", command_name(code % 128), code % 128)
        if code >= 128 then info = info .. ", more pieces follow" end
        if not COMMANDS[code % 128] then
            tree:add_proto_expert_info(e_layout, "unknown command code")
        end
        if (family == "QV8800" and QV7200_ONLY[code % 128]) or
           (family == "QV7200" and QV8800_ONLY[code % 128]) then
            tree:add_proto_expert_info(e_family, family .. " readers have no such command")
        end
        if learned.request and present >= announced then
            local ins = decode_whole(REQUESTS, code % 128, tvb, tree, 2, learned.request,
                body_length, family)
            if code % 128 == APDU_PIECE and ins then
                local name = INSTRUCTIONS[ins:uint()]
                info = info .. string.format(", APDU INS %02X%s", ins:uint(),
                    name and (" " .. name) or "")
            end
        end
    else
        info = string.format("< %s (%d)", status_name(code), code % 128)
        if code >= 128 then info = info .. string.format(", status %d", code % 128) end
        if command then
            tree:add(f.request_command, tvb(0, 0), command):set_generated()
            info = info .. string.format(" to %s", command_name(command))
        end
        local status = code % 128
        if code < 128 and status ~= 0 and status ~= SEND_NEXT_FRAME then
            tree:add_proto_expert_info(e_refused, status_name(code))
        end
        if learned.reply and command and (code == 0 or command == APDU_PIECE) then
            local sw, name = decode_whole(REPLIES, command, tvb, tree, 2, learned.reply,
                body_length, learned.request)
            if command == APDU_PIECE and sw then
                info = info .. string.format(", SW %04X %s", sw, name)
            end
        end
    end
    if present < announced then info = info .. " [cut]" end
    pinfo.cols.info = info
end

function qvlib.dissector(tvb, pinfo, root)
    local ok, problem = pcall(dissect, tvb, pinfo, root)
    if not ok then
        local item = root:add(qvlib, tvb())
        item:add_proto_expert_info(e_internal, "not decoded: " .. tostring(problem))
    end
    return tvb:len()
end

local user0 = (wtap_encaps and wtap_encaps.USER0) or (wtap and wtap.USER0) or 45
DissectorTable.get("wtap_encap"):add(user0, qvlib)
