"""Writes the G.711 mu-law reference of python's audioop: all 65536 encodes, all 256 decodes."""
import audioop
import struct
import sys

# audioop reads and writes samples in the machine's byte order ("=").
samples = b"".join(struct.pack("=h", p - 65536 if p >= 32768 else p) for p in range(65536))
codes = audioop.lin2ulaw(samples, 2)
decoded = struct.pack("<256h", *struct.unpack("=256h", audioop.ulaw2lin(bytes(range(256)), 2)))
assert len(codes) == 65536 and len(decoded) == 512
with open(sys.argv[1], "wb") as out:
    out.write(codes)
    out.write(decoded)
