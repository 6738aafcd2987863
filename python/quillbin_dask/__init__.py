"""quillbin as a serialization family of Dask distributed."""
