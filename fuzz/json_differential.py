#!/usr/bin/python3
"""Runs JSON documents through Python's json and through the bridge's reader and writer,
and reports every document on which the two round trips differ.

    fuzz/json_differential.py <json_roundtrip executable> <file or directory>...
    fuzz/json_differential.py --rows <file or directory>...

The round trip is parse, then write in the wire form. Python's side is
json.dumps(json.loads(text)): its default separators and ASCII escapes are the wire form.
Where the bridge differs on purpose, the expectation says so:
  - an integer that neither int64 nor uint64 holds becomes the nearest double;
  - nesting deeper than 512 is refused;
  - DEL is written as \\u007f.
The text is decoded as strict UTF-8 first, as a WebSocket text frame must be.

--rows prints Python's expectations as rows of the C++ table test instead.
"""
import json
import os
import subprocess
import sys

MAX_DEPTH = 512


def int_as_bridge_reads(token):
    if len(token) <= 21:
        n = int(token)
        if -2**63 <= n < 2**64:
            return n
    return float(token)


def depth(value):
    deepest = 0
    stack = [(value, 1)]
    while stack:
        v, d = stack.pop()
        if isinstance(v, (list, dict)):
            deepest = max(deepest, d)
            stack.extend((c, d + 1) for c in (v.values() if isinstance(v, dict) else v))
    return deepest


def python_round_trip(document):
    """The wire form the bridge should write for `document`, or None when it must refuse it."""
    try:
        value = json.loads(document.decode('utf-8'), parse_int=int_as_bridge_reads)
    except (ValueError, RecursionError):
        return None
    if depth(value) > MAX_DEPTH:
        return None
    return json.dumps(value).replace('\x7f', '\\u007f')


def documents(paths):
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                yield os.path.join(path, name)
        else:
            yield path


def bridge_round_trips(executable, files):
    """One line per file from the executable: '= <wire form>' or '! refused'."""
    results = []
    for start in range(0, len(files), 500):
        chunk = files[start:start + 500]
        out = subprocess.run([executable, *chunk], check=True, capture_output=True).stdout
        lines = out.decode('ascii').split('\n')[:-1]
        if len(lines) != len(chunk):
            sys.exit(f'{executable} answered {len(lines)} lines for {len(chunk)} files')
        results += [line[2:] if line.startswith('= ') else None for line in lines]
    return results


def cpp_literal(data):
    if all(0x20 <= b < 0x7f for b in data) and b')"' not in data:
        return f'R"({data.decode()})"'
    text = ''.join(chr(b) if 0x20 <= b < 0x7f and b not in b'"\\' else
                   {ord('"'): '\\"', ord('\\'): '\\\\', ord('\n'): '\\n', ord('\t'): '\\t'}.get(b, f'\\x{b:02x}')
                   for b in data)
    # A hex escape swallows the hex digits after it: split the literal there.
    out, i = '', 0
    while i < len(text):
        out += text[i]
        if text[i:i + 2] == '\\x':
            out += text[i + 1:i + 4]
            i += 4
            if i < len(text) and text[i] in '0123456789abcdefABCDEF':
                out += '" "'
            continue
        i += 1
    return f'"{out}"'


def main(argv):
    if len(argv) >= 2 and argv[0] == '--rows':
        for path in documents(argv[1:]):
            with open(path, 'rb') as f:
                data = f.read()
            expected = python_round_trip(data)
            name = os.path.basename(path)
            print(f'      {{"{name}", {cpp_literal(data)}, '
                  f'{"refused" if expected is None else cpp_literal(expected.encode())}}},')
        return 0
    if len(argv) < 2:
        sys.exit(__doc__)
    files = list(documents(argv[1:]))
    differ = 0
    for path, ours in zip(files, bridge_round_trips(argv[0], files)):
        with open(path, 'rb') as f:
            expected = python_round_trip(f.read())
        if ours != expected:
            differ += 1
            print(f'{path}: Python {"refuses" if expected is None else "writes " + expected[:200]}; '
                  f'the bridge {"refuses" if ours is None else "writes " + ours[:200]}')
    print(f'{len(files)} documents, {differ} round trips differ')
    return 1 if differ else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
