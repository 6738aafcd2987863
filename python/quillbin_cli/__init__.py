"""The `quillbin` command: inspect, check and convert files of quillbin streams.

A file holds zero or more streams back to back, each one protocol byte and one value (what
`quillbin.pack` returns, appended). Offsets are the file's.

JSON mapping (`show --json`, `convert`; `convert --from-json` reads exactly this back):

  None, bool, str, list   null, true/false, string, array
  int                     a number; beyond +-(2**53-1) {"$int": "<decimal>"}
  float                   a number (always with a "." or an exponent); NaN and the infinities
                          {"$float": "nan" | "inf" | "-inf"}
  dict with text keys     an object, keys in order
  any other dict          {"$dict": [[key, value], ...]} (also a dict whose only key starts
                          with "$", so no plain object reads back as a tag)
  tuple                   {"$tuple": [...]}
  set                     {"$set": [...]}, elements sorted by their JSON text
  bytes                   {"$bytes": "<base64>"}
  datetime                {"$datetime": "<ISO 8601>"}: naive "2024-05-01T12:00:00",
                          fixed offset "2024-05-01T12:00:00+02:00", IANA zone with the offset in
                          force and the zone's name "2024-05-01T12:00:00+02:00[Europe/Paris]"

A JSON object with exactly one key that starts with "$" is a tag; an unknown tag is an error.
Every value the format carries comes back equal and of the same type.
"""
