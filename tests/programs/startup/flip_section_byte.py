# flip_section_byte.py FILE SECTION OFFSET: inverts one byte of a section.
import struct, sys
path, name, offset = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
data = bytearray(open(path, 'rb').read())
n = struct.unpack('>I', data[-16:-12])[0]
table = len(data) - 16 - 8 * n
end = table
for i in reversed(range(n)):
    at = table + 8 * i
    length = struct.unpack('>I', data[at + 4:at + 8])[0]
    end -= length
    if data[at:at + 4] == name:
        data[end + offset] ^= 0xFF
        break
open(path, 'wb').write(data)
