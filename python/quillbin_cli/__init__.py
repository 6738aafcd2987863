"""The `quillbin` command: inspect, check and convert files of quillbin streams."""
