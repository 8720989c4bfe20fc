"""Names every license file a wheel carries in its metadata.

    python tools/wheel_license_files.py dist/kavrel-*.whl

The build copies the license texts of the libraries the repaired wheel bundles (CRoaring,
taken from the Debian package at build time) into the wheel's .dist-info/licenses/, but the
metadata is written before those files exist, so it lists only the project's own LICENSE.
This adds a `License-File` line (a path relative to .dist-info/licenses/) for each file
there that is not listed yet, and rewrites the RECORD entry of METADATA to match. A wheel
that already lists every file is left untouched. Standard library only.
"""

import base64
import hashlib
import os
import re
import sys
import tempfile
import zipfile


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def with_license_files(metadata, names):
    """METADATA's text with a License-File line for each of names not listed yet, placed
    after the last header line that is there (the headers end at the first blank line)."""
    head, sep, body = metadata.partition("\n\n")
    lines = head.split("\n")
    listed = {ln.split(":", 1)[1].strip() for ln in lines if ln.startswith("License-File:")}
    missing = [n for n in names if n not in listed]
    if not missing:
        return None
    at = max((i for i, ln in enumerate(lines) if ln.startswith("License-File:")),
             default=len(lines) - 1)
    lines[at + 1:at + 1] = [f"License-File: {n}" for n in missing]
    return "\n".join(lines) + sep + body


def fix(path):
    with zipfile.ZipFile(path) as whl:
        infos = whl.infolist()
        (meta_name,) = [i.filename for i in infos
                        if re.fullmatch(r"[^/]+\.dist-info/METADATA", i.filename)]
        dist_info = meta_name.rsplit("/", 1)[0]
        prefix = dist_info + "/licenses/"
        names = sorted(i.filename[len(prefix):] for i in infos
                       if i.filename.startswith(prefix) and not i.is_dir())
        metadata = whl.read(meta_name).decode("utf-8")
        fixed = with_license_files(metadata, names)
        if fixed is None:
            return []
        new_meta = fixed.encode("utf-8")
        record_name = dist_info + "/RECORD"
        record = whl.read(record_name).decode("utf-8").splitlines()
        record = [f"{meta_name},{record_hash(new_meta)},{len(new_meta)}"
                  if line.split(",", 1)[0] == meta_name else line for line in record]
        new_record = ("\n".join(record) + "\n").encode("utf-8")
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(path)), suffix=".whl")
        os.close(fd)
        try:
            with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as out:
                for info in infos:
                    if info.filename == meta_name:
                        data = new_meta
                    elif info.filename == record_name:
                        data = new_record
                    else:
                        data = whl.read(info.filename)
                    out.writestr(info, data)
            os.replace(tmp, path)
        except BaseException:
            os.unlink(tmp)
            raise
    return [n for n in names if f"License-File: {n}" not in metadata]


def main(paths):
    if not paths:
        sys.exit(__doc__)
    for path in paths:
        added = fix(path)
        what = ", ".join(added) if added else "nothing to add"
        print(f"{os.path.basename(path)}: License-File {what}")


if __name__ == "__main__":
    main(sys.argv[1:])
