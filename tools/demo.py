"""The main job in a few lines: pack a small record set, compare its size with pickle's,
unpack it, check that nothing was lost, and show the start of its trace."""

import datetime as dt
import pickle
import zoneinfo

import quillbin

paris = zoneinfo.ZoneInfo("Europe/Paris")
records = [
    {
        "id": 1000 + i,
        "name": f"customer-{i % 7}",
        "price": round(19.99 + i * 0.25, 2),
        "tags": ("new", "vip") if i % 3 == 0 else ("regular",),
        "active": i % 2 == 0,
        "seen": dt.datetime(2026, 12, 1, 9, 30, tzinfo=paris) + dt.timedelta(hours=i),
        "blob": bytes([i % 256]) * 4,
    }
    for i in range(200)
]

stream = quillbin.pack(records, 1, 0, 268435455.0, 100)
pickled = pickle.dumps(records, protocol=5)
print(f"{len(records)} records: quillbin {len(stream)} bytes, pickle {len(pickled)} bytes "
      f"({len(stream) / len(pickled):.0%} of pickle)")

value, end = quillbin.unpack(stream, 1, 0)
assert end == len(stream)
assert value == records, "round trip lost data"
print(f"unpacked {len(value)} records, identical to the originals; stream ends at offset {end}")

trace = quillbin.explains(stream, 1, 0).splitlines()
print(f"trace: {len(trace)} lines; the first 24:")
for line in trace[:24]:
    print("   ", line.expandtabs(4))
print("    ...")
print("   ", trace[-1])
