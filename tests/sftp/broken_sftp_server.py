# A stand-in SFTP server (run as sshd's "sftp" subsystem) that answers the
# version exchange properly and then breaks its replies on purpose:
#   truncated   the first reply promises 1000 bytes, carries a few, and the
#               server exits
#   wrong-type  every request is answered with a NAME claiming 2^31-1 names
#               and carrying none
#   bad-data    plausible answers to stat, open and opendir; a listing that
#               claims a million names and carries one; read data longer
#               than its packet
import struct
import sys

mode = sys.argv[1]
inp, out = sys.stdin.buffer, sys.stdout.buffer


def send(kind, body):
    out.write(struct.pack(">IB", len(body) + 1, kind) + body)
    out.flush()


def receive():
    header = inp.read(4)
    if len(header) < 4:
        sys.exit(0)
    return inp.read(struct.unpack(">I", header)[0])


def string(b):
    return struct.pack(">I", len(b)) + b


ATTRS = struct.pack(">IQI", 0x5, 100, 0o100644)  # size and permissions: a 100-byte file

receive()  # INIT
send(2, struct.pack(">I", 3))
while True:
    packet = receive()
    kind, rid = packet[0], packet[1:5]
    if mode == "truncated":
        out.write(struct.pack(">IB", 1000, 101) + rid + b"\0\0")
        out.flush()
        sys.exit(0)
    if mode == "wrong-type":
        send(104, rid + struct.pack(">I", 0x7FFFFFFF))
    elif kind == 17:  # STAT
        send(105, rid + ATTRS)
    elif kind in (3, 11):  # OPEN, OPENDIR
        send(102, rid + string(b"h"))
    elif kind == 12:  # READDIR
        send(104, rid + struct.pack(">I", 1000000) + string(b"x") + string(b"x") + ATTRS)
    elif kind == 5:  # READ
        send(103, rid + struct.pack(">I", 1 << 30) + b"abc")
    else:  # anything else succeeds
        send(101, rid + struct.pack(">I", 0) + string(b"") + string(b""))
