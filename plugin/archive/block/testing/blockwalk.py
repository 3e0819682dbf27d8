#!/ usr / bin / env python3
"""Checks every block of an archive file and extracts the data written through it.

Reads the file as a sequence of blocks: an optional encryption information block (type 0xE0) at
offset 0, then unit blocks and padding blocks, each checked for its header word, check-header CRC,
trailer, zero fill and alignment to the padding unit. The content of data units is followed
through whole-stream units (0x90), chains of first/middle/last units (0xA0/0xB0/0xC0) and gathered
units (0x60), and its sub-stream headers are checked.

Exit status 0 when every block passed, 1 with the first fault on stderr. With --dump, the data of
all sub-streams in file order goes to a file;
with --report, one line per stream and per metadata
unit is printed; with --hashes, one line per hash block of every item hash record (a sub-stream
that starts with 0x20 and parses whole); with --tree, the item tree the metadata's item tree and
links records describe (one line per item, resident value, part, key point, hash location, child
and link); with --sessions, the metadata units (a unit followed by a revert marker dropped)
are read as one run of records and one line per session, record, key-value entry and
unit-information record is printed.
"""
import argparse
import hashlib
import struct
import sys
import zlib

EMPTY_ZLIB = bytes.fromhex("7801030000000001")
CHECK_WORD = 0x00001477
DATA_TYPES = (0x60, 0x90, 0xA0, 0xB0, 0xC0)


class Fault(Exception):
    pass


def word_fields(word):
    return word & 0xF0, word & 0x0F, word >> 8


def u32(data, at):
    if at + 4 > len(data):
        raise Fault("offset %d: a word needs 4 bytes, %d left" % (at, len(data) - at))
    return struct.unpack_from("<I", data, at)[0]


def unpack_payload(payload, nibble, where):
    if nibble == 0:
        raw = payload
    elif nibble == 8:
        inflater = zlib.decompressobj()
        try:
            raw = inflater.decompress(payload)
        except zlib.error as error:
            raise Fault("%s: the zlib stream is damaged: %s" % (where, error))
        if not inflater.eof:
            raise Fault("%s: the zlib stream is cut short" % where)
        if inflater.unused_data.strip(b"\0"):
            raise Fault("%s: bytes other than zero after the zlib stream" % where)
    else:
        raise Fault("%s: unknown compression nibble %d" % (where, nibble))
    if len(raw) < 4:
        raise Fault("%s: no content length" % where)
    length = u32(raw, 0)
    if length + 4 > len(raw):
        raise Fault("%s: content length %d beyond the payload" % (where, length))
    if nibble == 0 and raw[4 + length:].strip(b"\0"):
        raise Fault("%s: bytes other than zero before the trailer" % where)
    if nibble == 8 and len(raw) != length + 4:
        raise Fault("%s: %d bytes unpacked for a content of %d" % (where, len(raw), length + 4))
    return raw[4:4 + length]


def split_substreams(content, where):
    pieces, at = [], 0
    while at < len(content):
        kind, nibble, length = word_fields(u32(content, at))
        if kind != 0xB0 or nibble != 0:
            raise Fault("%s: content offset %d is not a sub-stream header" % (where, at))
        if at + 4 + length > len(content):
            raise Fault("%s: sub-stream at %d runs past the content" % (where, at))
        pieces.append(content[at + 4:at + 4 + length])
        at += 4 + length
    return pieces


class Walker:
    def __init__(self, data, padding, xor_key):
        self.data = data
        self.padding = padding
        self.xor_key = xor_key
        self.streams = []     # [{"offset", "type", "pieces"}]
        self.metadata = []    # [(offset, type, body)]
        self.open_chain = None
        self.blocks = 0

    def decrypt_from(self, start):
        if not self.xor_key:
            return
        key = self.xor_key
        body = bytearray(self.data[start:])
        for index in range(len(body)):
            body[index] ^= key[(start + index) % len(key)]
        self.data = self.data[:start] + bytes(body)

    def walk(self):
        at = self.encryption_block()
        self.decrypt_from(at)
        while at < len(self.data):
            at = self.block(at)
            self.blocks += 1
        if self.open_chain is not None:
            raise Fault("the chain started at %d has no last unit" % self.open_chain["offset"])

    def encryption_block(self):
        if len(self.data) == 0:
            return 0
        if len(self.data) < 4:
            raise Fault("a file of %d bytes" % len(self.data))
        kind, nibble, length = word_fields(u32(self.data, 0))
        if kind != 0xE0:
            return 0
        if nibble != 0 or length == 0 or length + 4 > len(self.data):
            raise Fault("offset 0: a bad encryption information block")
        return 4 + length

    def block(self, at):
        first = u32(self.data, at)
        header = 4
        inner = first
        if first & 0xFF == 0x77:
            header = first >> 8
            if header != 20 or at + 20 > len(self.data):
                raise Fault("offset %d: a check header of %d bytes" % (at, header))
            check = bytearray(self.data[at:at + 20])
            stored = struct.unpack_from("<I", check, 4)[0]
            check[4:8] = b"\0\0\0\0"
            if first != CHECK_WORD or zlib.crc32(bytes(check)) != stored:
                raise Fault("offset %d: the check header's CRC does not match" % at)
            inner = u32(self.data, at + 16)
        kind, nibble, packed = word_fields(inner)
        if kind in (0x40, 0x50):
            return self.padding_block(at, nibble, packed)
        if at % self.padding:
            raise Fault("offset %d: a unit block off the padding unit %d" % (at, self.padding))
        end = at + header + packed
        if end > len(self.data):
            raise Fault("offset %d: the block runs past the file's end" % at)
        if end % self.padding:
            raise Fault("offset %d: the block ends off the padding unit" % at)
        trailer = word_fields(u32(self.data, end - 4))
        if trailer != (0x70, nibble, packed):
            raise Fault("offset %d: trailer %r does not match (0x70, %d, %d)"
                        % (at, trailer, nibble, packed))
        if header == 20 and kind not in (0x10, 0x80):
            raise Fault("offset %d: a check header on a unit of type 0x%X" % (at, kind))
        content = unpack_payload(self.data[at + header:end - 4], nibble, "offset %d" % at)
        self.unit(at, kind, content)
        return end

    def padding_block(self, at, nibble, packed):
        end = at + 4 + packed
        if nibble != 8 or end > len(self.data):
            raise Fault("offset %d: a bad padding block" % at)
        if self.data[at + 4:at + 12] != EMPTY_ZLIB or self.data[at + 12:end - 4].strip(b"\0"):
            raise Fault("offset %d: the padding block's body is not an empty zlib stream" % at)
        if word_fields(u32(self.data, end - 4)) != (0x70, 8, packed):
            raise Fault("offset %d: the padding block's trailer does not match" % at)
        if end % self.padding:
            raise Fault("offset %d: the padding block ends off the padding unit" % at)
        return end

    def unit(self, at, kind, content):
        where = "unit at %d" % at
        if kind in (0x10, 0x80):
            if len(content) < 4 or word_fields(u32(content, 0)) != (kind, 0, len(content) - 4):
                raise Fault("%s: the content word does not match the content" % where)
            self.metadata.append((at, kind, content[4:]))
            return
        if kind not in DATA_TYPES:
            raise Fault("%s: unknown block type 0x%X" % (where, kind))
        pieces = split_substreams(content, where)
        continuing = self.open_chain is not None
        if (kind in (0xB0, 0xC0)) != continuing:
            raise Fault("%s: type 0x%X %s a chain" % (where, kind,
                        "inside" if continuing else "outside"))
        if kind == 0xA0:
            self.open_chain = {"offset": at, "type": kind, "pieces": pieces}
        elif kind in (0xB0, 0xC0):
            self.open_chain["pieces"].extend(pieces)
            if kind == 0xC0:
                self.streams.append(self.open_chain)
                self.open_chain = None
        else:
            self.streams.append({"offset": at, "type": kind, "pieces": pieces})


FIXED_BODIES = {1: 14, 8: 8, 10: 8, 11: 0, 12: 8, 14: 0}
# How a session ends: tag -> result (0 complete, 2 unfinished, 3 skipped).
ENDINGS = {8: 0, 10: 2, 12: 2, 11: 3}


def records(stream):
    """Yields (offset, tag, body) for every record of the concatenated metadata bodies."""
    at = 0
    while at + 2 <= len(stream):
        tag = struct.unpack_from("<H", stream, at)[0]
        start = at
        at += 2
        if tag < 64:
            if tag not in FIXED_BODIES:
                raise Fault("record at %d: unknown tag %d" % (start, tag))
            size = FIXED_BODIES[tag]
        else:
            if at + 4 > len(stream):
                raise Fault("record at %d: the length is cut" % start)
            size = u32(stream, at)
            at += 4
        if at + size > len(stream):
            raise Fault("record at %d: tag %d runs past the metadata" % (start, tag))
        yield start, tag, stream[at:at + size]
        at += size


def metadata_stream(metadata):
    bodies = []
    for offset, kind, body in metadata:
        if kind == 0x10:
            if bodies:
                bodies.pop()
            continue
        bodies.append(body)
    return b"".join(bodies)


def print_sessions(metadata):
    session = None

    def close(result):
        print("session format=%d created=%d result=%d last=%d records=%d"
              % (session["format"], session["created"], result, session["last"],
                 session["records"]))

    for offset, tag, body in records(metadata_stream(metadata)):
        if session is None:
            session = {"format": 0, "created": 0, "last": 2**64 - 1, "records": 0}
        if tag == 66 and session["created"]:
            close(2)
            session = {"format": 0, "created": 0, "last": 2**64 - 1, "records": 0}
        session["records"] += 1
        print("record offset=%d tag=%d length=%d" % (offset, tag, len(body)))
        if tag == 1:
            session["format"], session["created"] = struct.unpack_from("<HQ", body, 0)
        elif tag in (8, 10, 12):
            session["last"] = struct.unpack_from("<Q", body, 0)[0]
        elif tag == 112:
            first, last, size = struct.unpack_from("<QQI", body, 0)
            print("unitinfo first=%d last=%d entries=%d" % (first, last, size // 16))
        elif tag == 128:
            at = 4 + u32(body, 0)
            while at + 2 <= len(body):
                size = struct.unpack_from("<H", body, at)[0]
                if at + 2 + size > len(body):
                    break
                print("keyvalue size=%d md5=%s"
                      % (size, hashlib.md5(body[at + 2:at + 2 + size]).hexdigest()))
                at += 2 + size
        if tag in ENDINGS and session["created"]:
            close(ENDINGS[tag])
            session = None
    if session is not None:
        close(4 if session["created"] else 1)


HASH_KINDS = (0x40, 0x80, 0xC0)
MAX_HASH_BLOCKS = 0x34000


def hash_data(data, at):
    """One hash data record at `at`: ([(size, md5 hex)], offset after it)."""
    if at + 5 > len(data):
        raise Fault("hash data at %d: kind and count are cut" % at)
    kind, count = struct.unpack_from("<BI", data, at)
    at += 5
    if count == 0:
        return [], at
    if kind not in HASH_KINDS or count > MAX_HASH_BLOCKS:
        raise Fault("hash data at %d: kind 0x%X, count %d" % (at - 5, kind, count))
    if kind == 0x80:
        sizes = [u32(data, at)] * count
        at += 4
    elif kind == 0xC0:
        sizes = [u32(data, at)] * (count - 1) + [u32(data, at + 4)]
        at += 8
    else:
        sizes = [u32(data, at + 4 * i) for i in range(count)]
        at += 4 * count
    if at + 16 * count > len(data):
        raise Fault("hash data at %d: the digests are cut" % at)
    digests = [data[at + 16 * i:at + 16 * (i + 1)].hex() for i in range(count)]
    return list(zip(sizes, digests)), at + 16 * count


def item_hashes(piece):
    """The blocks of an item hash record (0x20): [(item, attribute, part record, index, size,
    md5)]; a Fault when the piece is no such record."""
    if len(piece) < 13 or piece[0] != 0x20:
        raise Fault("not an item hash record")
    item, attributes = struct.unpack_from("<QI", piece, 1)
    at, blocks = 13, []
    for _ in range(attributes):
        if at + 8 > len(piece):
            raise Fault("an attribute is cut")
        attribute, parts = struct.unpack_from("<II", piece, at)
        at += 8
        for _ in range(parts):
            if at + 20 > len(piece):
                raise Fault("a part record is cut")
            part = struct.unpack_from("<QIII", piece, at)
            entries, at = hash_data(piece, at + 20)
            for index, (size, md5) in enumerate(entries):
                blocks.append((item, attribute, part, index, size, md5))
    if at != len(piece):
        raise Fault("%d bytes after the record" % (len(piece) - at))
    return blocks


def print_hashes(streams):
    for stream in streams:
        for piece in stream["pieces"]:
            try:
                blocks = item_hashes(piece)
            except Fault:
                continue
            for item, attribute, part, index, size, md5 in blocks:
                print("hash item=%d attribute=%d part=%d,%d,%d,%d block=%d size=%d md5=%s"
                      % ((item, attribute) + part + (index, size, md5)))


class Reader:
    def __init__(self, data, at=0, end=None):
        self.data, self.at = data, at
        self.end = len(data) if end is None else end

    def take(self, size):
        if self.at + size > self.end:
            raise Fault("item tree: %d bytes wanted at %d, %d left"
                        % (size, self.at, self.end - self.at))
        value = self.data[self.at:self.at + size]
        self.at += size
        return value

    def number(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))[0]

    def framed(self):
        size = self.number("I")
        start = self.at
        self.take(size)
        return Reader(self.data, start, start + size)

    def left(self):
        return self.end - self.at


def item_record(reader, item, lines):
    """The item record (resident table, nonresident section, hash location) as dump lines."""
    for _ in range(reader.number("I")):
        attribute, size = reader.number("I"), reader.number("H")
        lines.append("resident item=%d attribute=%d value=%s"
                     % (item, attribute, reader.take(size).hex()))
    section = reader.framed()
    while section.left():
        attribute = section.number("I")
        parts = section.framed()
        while parts.left():
            unit, offset, data, stream = (parts.number("Q"), parts.number("I"),
                                          parts.number("I"), parts.number("I"))
            lines.append("part item=%d attribute=%d unit=%d offset=%d data=%d stream=%d"
                         % (item, attribute, unit, offset, data, stream))
        keys = section.framed()
        while keys.left():
            key, unit, offset = keys.number("Q"), keys.number("Q"), keys.number("I")
            lines.append("keypoint item=%d attribute=%d key=%d unit=%d offset=%d"
                         % (item, attribute, key, unit, offset))
    offset = reader.number("I")
    if offset != 0xFFFFFFFF:
        unit, size = reader.number("Q"), reader.number("I")
        lines.append("hashlocation item=%d unit=%d offset=%d size=%d" % (item, unit, offset, size))


def children_part(reader, parent, lines, parents):
    ids = reader.framed()
    children = [ids.number("Q") for _ in range(ids.left() // 8)]
    if ids.left():
        raise Fault("item tree: a child id list of odd length")
    for child in children:
        entry = reader.framed()
        if not entry.left():
            continue
        lines.append("item id=%d parent=%d" % (child, parent))
        lines.append("child parent=%d child=%d" % (parent, child))
        parents[child] = parent
        item_record(entry, child, lines)
        children_part(entry, child, lines, parents)


def print_tree(metadata):
    lines, parents = [], {}
    for _, tag, body in records(metadata_stream(metadata)):
        reader = Reader(body)
        if tag == 64:
            root = reader.number("Q")
            chain, above = reader.framed(), 0
            while chain.left():
                item = chain.number("Q")
                entry = chain.framed()
                lines.append("chain root=%d item=%d parent=%d" % (root, item, above))
                item_record(entry, item, lines)
                above = item
            children_part(reader, root, lines, parents)
            if reader.left():
                raise Fault("item tree of %d: %d bytes after the children" % (root, reader.left()))
        elif tag == 80:
            kind = reader.number("H")
            pairs = reader.framed()
            reader.framed()
            positions = reader.framed()
            where = {}
            while positions.left():
                linked, unit, offset = (positions.number("Q"), positions.number("Q"),
                                        positions.number("I"))
                where[linked] = (unit, offset)
            while pairs.left():
                item, linked = pairs.number("Q"), pairs.number("Q")
                unit, offset = where.get(linked, (2**64 - 1, 2**32 - 1))
                lines.append("link kind=%d item=%d linked=%d unit=%d offset=%d"
                             % (kind, item, linked, unit, offset))
    for line in lines:
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--padding", type=int, default=4096, help="padding unit P")
    parser.add_argument("--xor", default="", help="hex key XORed over the bytes behind 0xE0")
    parser.add_argument("--dump", help="write the data of every sub-stream, in file order")
    parser.add_argument("--report", action="store_true", help="one line per stream and record")
    parser.add_argument("--hashes", action="store_true",
                        help="one line per hash block of the item hash records")
    parser.add_argument("--tree", action="store_true", help="dump the item tree of the metadata")
    parser.add_argument("--sessions", action="store_true",
                        help="one line per session, metadata record and key-value entry")
    arguments = parser.parse_args()
    with open(arguments.file, "rb") as source:
        data = source.read()
    walker = Walker(data, arguments.padding, bytes.fromhex(arguments.xor))
    try:
        walker.walk()
    except Fault as fault:
        print("blockwalk: %s" % fault, file=sys.stderr)
        return 1
    if arguments.sessions:
        try:
            print_sessions(walker.metadata)
        except (Fault, struct.error) as fault:
            print("blockwalk: %s" % fault, file=sys.stderr)
            return 1
    if arguments.dump:
        with open(arguments.dump, "wb") as out:
            for stream in walker.streams:
                for piece in stream["pieces"]:
                    out.write(piece)
    if arguments.tree:
        try:
            print_tree(walker.metadata)
        except (Fault, struct.error) as fault:
            print("blockwalk: %s" % fault, file=sys.stderr)
            return 1
    if arguments.hashes:
        print_hashes(walker.streams)
    if arguments.report:
        for stream in walker.streams:
            sizes = ",".join(str(len(piece)) for piece in stream["pieces"])
            print("stream offset=%d type=0x%X pieces=%s" % (stream["offset"], stream["type"], sizes))
        for offset, kind, body in walker.metadata:
            print("metadata offset=%d type=0x%X body=%d" % (offset, kind, len(body)))
    digest = hashlib.md5()
    size = 0
    for stream in walker.streams:
        for piece in stream["pieces"]:
            digest.update(piece)
            size += len(piece)
    print("blocks=%d streams=%d metadata=%d data=%d md5=%s"
          % (walker.blocks, len(walker.streams), len(walker.metadata), size, digest.hexdigest()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
