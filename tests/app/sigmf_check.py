# SPDX-License-Identifier: MIT
# Checks SigMF files as their readers will: every .sigmf-meta and
# .sigmf-collection against the v1.2.5 JSON schemas (python3-jsonschema), each
# meta file's core:sha512 against its data file, each collection's hashes
# against its meta files. Run with Debian's /usr/bin/python3:
#   sigmf_check.py [--running] SCHEMA_DIR FILE...
# --running: files of a run that did not end (killed): a meta file may not
# state its data file's hash yet (the field is optional), and its data file
# may hold more than it lists.
# Prints one line per fault and ends with status 1 if there is one.
#
# The collection schema of v1.2.5 takes the entries of core:streams as arrays
# of two strings, a form SigMF deprecated; its own text (and sigmf-python,
# the reference reader) requires objects with both "name" and "hash". Those
# entries are checked against that form here.
import hashlib
import json
import os
import stat
import sys

import jsonschema


def sha512_of(path):
    h = hashlib.sha512()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    args = sys.argv[1:]
    running = args[:1] == ["--running"]
    if running:
        args = args[1:]
    schemas = args[0]
    meta_schema = json.load(open(os.path.join(schemas, "sigmf-schema-v1.2.5.json")))
    collection_schema = json.load(open(os.path.join(schemas, "collection-schema-v1.2.5.json")))
    streams = collection_schema["properties"]["collection"]["properties"]["core:streams"]
    streams["items"] = {
        "type": "object",
        "required": ["name", "hash"],
        "properties": {"name": {"type": "string"}, "hash": {"type": "string", "pattern": "^[0-9a-f]{128}$"}},
    }
    faults = 0
    for path in args[1:]:
        try:
            doc = json.load(open(path))
            if path.endswith(".sigmf-collection"):
                jsonschema.Draft202012Validator(collection_schema).validate(doc)
                folder = os.path.dirname(path)
                for stream in doc["collection"]["core:streams"]:
                    meta = os.path.join(folder, stream["name"] + ".sigmf-meta")
                    if sha512_of(meta) != stream["hash"]:
                        raise ValueError("the hash of %s is not that of the file" % meta)
            else:
                jsonschema.Draft202012Validator(meta_schema).validate(doc)
                data = path[: -len(".sigmf-meta")] + ".sigmf-data"
                # A data file that is a device (/dev/full in a test) holds nothing.
                if running and "core:sha512" not in doc["global"]:
                    pass
                elif stat.S_ISREG(os.stat(data).st_mode):
                    if sha512_of(data) != doc["global"]["core:sha512"]:
                        raise ValueError("core:sha512 is not the hash of %s" % data)
        except Exception as e:  # noqa: BLE001 - every fault is one line
            print("%s: %s" % (path, str(e).splitlines()[0]))
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
