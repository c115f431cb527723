#!/usr/bin/python3
# Opens an ISO image with pycdlib and prints what it reads, one item a line, for the peer tests:
#   N <path by ISO 9660 identifiers> <D|F> <size> <hidden> <rock ridge name> <mode octal>
#   B <boot indicator> <media type> <load segment> <sector count> <load rba>
#   V <volume identifier>
#   S <directory extent> when its records are not in ISO 9660 identifier order
# Any pycdlib error ends the run with status 1 and the message on stderr.
import sys

import pycdlib


def sort_key(ident, is_dir):
    # ISO 9660 9.3: file name, then extension (both filled with blanks), then version descending.
    if is_dir:
        return (ident.ljust(255), ''.ljust(255), 0)
    base, _, version = ident.partition(';')
    name, _, ext = base.partition('.')
    return (name.ljust(255), ext.ljust(255), -int(version or '0'))


def check_order(path, extent, length):
    with open(path, 'rb') as f:
        f.seek(extent * 2048)
        data = f.read(length)
    keys = []
    at = 0
    while at < len(data):
        n = data[at]
        if n == 0:
            at = (at // 2048 + 1) * 2048
            continue
        ident = data[at + 33:at + 33 + data[at + 32]].decode('latin-1')
        keys.append(sort_key(ident, data[at + 25] & 2))
        at += n
    keys = keys[2:]
    if keys != sorted(keys):
        print('S %d' % extent)


def main():
    iso = pycdlib.PyCdlib()
    iso.open(sys.argv[1])
    print('V %s' % iso.pvd.volume_identifier.decode('ascii').rstrip())
    if iso.rock_ridge is None:
        print('norr')
    stack = [('', iso.get_record(iso_path='/'))]
    while stack:
        path, rec = stack.pop()
        for child in iso.list_children(iso_path=path or '/'):
            if child.is_dot() or child.is_dotdot():
                continue
            ident = child.file_identifier().decode('latin-1')
            cpath = path + '/' + ident
            rr = child.rock_ridge
            name = rr.name().decode('utf-8') if rr is not None and rr.name() else '-'
            mode = '%o' % rr.get_file_mode() if rr is not None else '-'
            kind = 'D' if child.is_dir() else 'F'
            size = 0 if child.is_dir() else child.get_data_length()
            hidden = child.file_flags & 1
            print('N %s %s %d %d %s %s' % (cpath, kind, size, hidden, name, mode))
            if child.is_dir():
                stack.append((cpath, child))
        check_order(sys.argv[1], rec.extent_location(), rec.get_data_length())
    cat = iso.eltorito_boot_catalog
    if cat is not None:
        entries = [cat.initial_entry]
        for sec in cat.sections:
            entries.extend(sec.section_entries)
        for e in entries:
            print('B %d %d %d %d %d' % (e.boot_indicator, e.boot_media_type, e.load_segment, e.sector_count,
                                        e.load_rba))
    iso.close()


if __name__ == '__main__':
    try:
        main()
    except Exception as exc:  # noqa: BLE001 - report every reader failure to the test
        sys.stderr.write('pycdlib: %s: %s\n' % (type(exc).__name__, exc))
        sys.exit(1)
