# rename_section.py FILE OLD NEW: renames a section in the table at the end.
import struct, sys
path, old, new = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
data = bytearray(open(path, 'rb').read())
n = struct.unpack('>I', data[-16:-12])[0]
table = len(data) - 16 - 8 * n
for i in range(n):
    at = table + 8 * i
    if data[at:at + 4] == old:
        data[at:at + 4] = new
open(path, 'wb').write(data)
