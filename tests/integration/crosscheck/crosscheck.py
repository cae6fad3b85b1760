#!/usr/bin/env python3
"""Cross-checks nolvara-tool against independent answers on generated inputs.

Addresses: Python's ipaddress module where it applies (canonical texts) and a plain model of our
parsing rules, including the tolerant number reader, for everything else. Codes: a plain model of
the reduction and of link scanning (urllib for query decoding). Domain names: str.lower() and
Python's "punycode" codec.

Usage: crosscheck.py PATH-TO-NOLVARA-TOOL [SEED]
"""

import ipaddress
import random
import re
import subprocess
import sys
import unicodedata
import urllib.parse

TOOL = sys.argv[1]
SEED = int(sys.argv[2]) if len(sys.argv) > 2 else 20240611
rng = random.Random(SEED)
failures = []


def run(*args, expect_codes=(0,)):
    proc = subprocess.run([TOOL, *args], capture_output=True, timeout=60)
    if proc.returncode not in expect_codes:
        raise SystemExit(f"nolvara-tool {args[0]} exited {proc.returncode}: {proc.stderr!r}")
    text = proc.stdout.decode("utf-8")
    lines = text.split("\n")
    assert lines[-1] == "", "output does not end with a newline"
    return proc.returncode, lines[:-1]


def fail(what, given, expected, got):
    failures.append(f"{what}: {given!r}\n  expected {expected!r}\n  got      {got!r}")


# ---------------------------------------------------------------------------------------------
# Address model

def is_space(c):
    return c in "\t\n\x0b\x0c\r \x85\xa0" or unicodedata.category(c) in ("Zs", "Zl", "Zp")


def strip(s):
    a, b = 0, len(s)
    while a < b and is_space(s[a]):
        a += 1
    while b > a and is_space(s[b - 1]):
        b -= 1
    return s[a:b]


def read_number(s, base, limit):
    s = strip(s)
    negative = False
    if s[:1] in ("+", "-"):
        negative = s[0] == "-"
        s = s[1:]
    digits = "0123456789abcdef"[:base]
    if not s or any(c.lower() not in digits or not c.isascii() for c in s):
        return None
    value = int(s, base)
    if value > limit or (negative and value != 0):
        return None
    return value


def parse4(s):
    parts = s.split(".")
    if len(parts) != 4:
        return None
    value = 0
    for p in parts:
        if not 1 <= len(p) <= 3:
            return None
        n = read_number(p, 10, 255)
        if n is None:
            return None
        value = value * 256 + n
    return value


def groups(piece):
    if piece == "":
        return []
    out = []
    items = piece.split(":")
    for i, item in enumerate(items):
        if i == len(items) - 1 and "." in item:
            v = parse4(item)
            if v is None:
                return None
            out += [v >> 16, v & 0xFFFF]
            continue
        if not 1 <= len(item) <= 4:
            return None
        g = read_number(item, 16, 0xFFFF)
        if g is None:
            return None
        out.append(g)
    return out


def parse6(s):
    if "%" in s:
        s = s[: s.index("%")]
    if s.startswith("[") and s.endswith("]") and len(s) >= 2:
        s = s[1:-1]
    pieces = s.split("::")
    if len(pieces) > 2:
        return None
    head = groups(pieces[0])
    tail = groups(pieces[1]) if len(pieces) == 2 else []
    if head is None or tail is None:
        return None
    missing = 8 - len(head) - len(tail)
    if (len(pieces) == 2 and missing < 1) or (len(pieces) == 1 and missing != 0):
        return None
    value = 0
    for g in head + [0] * missing + tail:
        value = (value << 16) | g
    return value


def parse(s):
    if ":" in s:
        v = parse6(s)
        return None if v is None else (True, v)
    v = parse4(s)
    return None if v is None else (False, v)


def to_range(entry):
    address, prefix = entry, None
    if "/" in entry:
        address, prefix = entry.split("/", 1)
    a = parse(address)
    if a is None:
        return None
    v6, value = a
    bits = 128 if v6 else 32
    if prefix is None:
        p = bits
    else:
        p = read_number(prefix, 10, 10**9)
        if p is None or p > bits:
            return None
    host = (1 << (bits - p)) - 1
    start = value & ~host
    return (start, start | host, v6)


def format4(v):
    return ".".join(str((v >> s) & 0xFF) for s in (24, 16, 8, 0))


def format6(v):
    g = [(v >> (16 * (7 - i))) & 0xFFFF for i in range(8)]
    best, best_len, i = -1, 1, 0
    while i < 8:
        if g[i]:
            i += 1
            continue
        j = i
        while j < 8 and g[j] == 0:
            j += 1
        if j - i > best_len:
            best, best_len = i, j - i
        i = j
    hexes = [format(x, "x") for x in g]
    if best < 0:
        return ":".join(hexes)
    return ":".join(hexes[:best]) + "::" + ":".join(hexes[best + best_len:])


def model_gaps(ranges, top, fmt):
    out, cursor = [], 0
    for start, end in sorted(ranges):
        if start > cursor:
            out.append((cursor, start - 1))
        if end >= cursor:
            cursor = end + 1
    if cursor <= top:
        out.append((cursor, top))
    return [fmt(a) if a == b else f"{fmt(a)}-{fmt(b)}" for a, b in out]


def model_except(entries):
    v4, v6 = [], []
    for e in entries:
        r = to_range(strip(e))
        if r:
            (v6 if r[2] else v4).append((r[0], r[1]))
    return model_gaps(v4, 2**32 - 1, format4) + model_gaps(v6, 2**128 - 1, format6)


def ipaddress_except(entries):
    """The same answer from the ipaddress module: merge the networks, print the holes."""
    out = []
    for version, top in ((4, 2**32 - 1), (6, 2**128 - 1)):
        nets = [ipaddress.ip_network(e, strict=False) for e in entries]
        nets = sorted(n for n in nets if n.version == version)
        merged = []
        for n in ipaddress.collapse_addresses(nets):
            lo, hi = int(n.network_address), int(n.broadcast_address)
            if merged and lo <= merged[-1][1] + 1:
                merged[-1][1] = max(merged[-1][1], hi)
            else:
                merged.append([lo, hi])
        holes, nxt = [], 0
        for lo, hi in merged:
            if lo > nxt:
                holes.append((nxt, lo - 1))
            nxt = hi + 1
        if nxt <= top:
            holes.append((nxt, top))
        name = ipaddress.IPv4Address if version == 4 else ipaddress.IPv6Address
        for a, b in holes:
            out.append(str(name(a)) if a == b else f"{name(a)}-{name(b)}")
    return out


# ---------------------------------------------------------------------------------------------
# Address inputs

BLANKS = [" ", "\t", "\u00a0", "\u2003"]


def rand_v4_value():
    # Cluster values so that entries of one call sometimes touch and overlap.
    if rng.random() < 0.3:
        return rng.choice([0, 2**32 - 1, 10 << 24, 192 << 24 | 168 << 16]) + rng.randrange(0, 2**16)
    return rng.getrandbits(32)


def rand_v6_value():
    r = rng.random()
    if r < 0.2:
        return rng.getrandbits(16) << (16 * rng.randrange(8))  # mostly zeros
    if r < 0.35:
        return 0xFFFF << 32 | rng.getrandbits(32)  # IPv4-mapped
    if r < 0.45:
        return 2**128 - 1 - rng.getrandbits(8)
    if r < 0.6:
        g = [rng.choice([0, 0, 0, rng.getrandbits(16)]) for _ in range(8)]
        return int("".join(f"{x:04x}" for x in g), 16)
    return rng.getrandbits(128)


def clean_entry(span=24):
    """Canonical texts the ipaddress module reads the same way; prefixes at most `span` short."""
    if rng.random() < 0.5:
        text = str(ipaddress.IPv4Address(min(rand_v4_value(), 2**32 - 1)))
        bits = 32
    else:
        value = rand_v6_value()
        text = str(ipaddress.IPv6Address(value))
        if rng.random() < 0.2:
            text = ipaddress.IPv6Address(value).exploded
        if rng.random() < 0.2:
            text = text.upper()
        bits = 128
    r = rng.random()
    if r < 0.4:
        return text
    if r < 0.5:
        return f"{text}/{bits}"
    if r < 0.55:
        return f"{text}/{rng.randrange(0, 9)}"
    return f"{text}/{rng.randrange(max(0, bits - span), bits + 1)}"


def quirk(part, max_len):
    """Writes a number the way the tolerant reader still accepts, or breaks it."""
    r = rng.random()
    if r < 0.15 and len(part) < max_len:
        return "0" + part
    if r < 0.25 and len(part) < max_len:
        return "+" + part
    if r < 0.3:
        return "-0" if part in ("0",) else "-" + part
    if r < 0.4 and len(part) < max_len:
        return rng.choice(BLANKS) + part if rng.random() < 0.5 else part + rng.choice(BLANKS)
    if r < 0.45:
        return rng.choice(["", "x", "1" * (max_len + 1), "٣", "+-1", "+ 1", "0x1", "fffff"])
    return part


def quirky_v4():
    parts = [str(x) for x in ipaddress.IPv4Address(rand_v4_value() & 0xFFFFFFFF).packed]
    parts = [quirk(p, 3) if rng.random() < 0.3 else p for p in parts]
    r = rng.random()
    if r < 0.05:
        parts = parts[:3]
    elif r < 0.1:
        parts.append("1")
    elif r < 0.15:
        parts[rng.randrange(4)] = str(rng.randrange(256, 1000))
    return ".".join(parts)


def quirky_v6():
    value = rand_v6_value()
    groups_ = [f"{(value >> (16 * (7 - i))) & 0xFFFF:x}" for i in range(8)]
    groups_ = [quirk(g, 4) if rng.random() < 0.15 else g for g in groups_]
    r = rng.random()
    if r < 0.3:  # compress a random run, possibly of one group
        a = rng.randrange(9)
        b = rng.randrange(a, min(8, a + rng.randrange(0, 5)) + 1)
        text = ":".join(groups_[:a]) + "::" + ":".join(groups_[b:])
    elif r < 0.4:  # dotted quad at the end, sometimes in the head
        text = ":".join(groups_[:6]) + ":" + format4(value & 0xFFFFFFFF)
        if rng.random() < 0.3:
            text = format4(value >> 96) + "::" + ":".join(groups_[rng.randrange(3, 8):])
    elif r < 0.5:
        text = ":".join(groups_[: rng.choice([6, 7, 9])])
    elif r < 0.55:
        text = rng.choice([":::", "1::2::3", "::::", ":1::", "1:::2", "::", "[::1", "::g"])
    else:
        text = ":".join(groups_)
    r = rng.random()
    if r < 0.1:
        text = f"[{text}]"
    elif r < 0.2:
        text += "%" + rng.choice(["12", "eth0", "", "]"])
    elif r < 0.23:
        text = f"[{text}%1]"
    if rng.random() < 0.2:
        text = text.upper()
    return text


def quirky_entry(span=24):
    r = rng.random()
    if r < 0.05:
        address = rng.choice(["", "host.example", "1.2.3", "localhost", "::/", "1.2.3.4/8/9"])
    else:
        address = quirky_v4() if rng.random() < 0.5 else quirky_v6()
    bits = 128 if ":" in address else 32
    r = rng.random()
    if r < 0.35:
        entry = address
    elif r < 0.45:
        entry = address + "/" + rng.choice([str(bits + 1), "", "-8", "1/2", "x", "0x10", "+" + str(bits),
                                           " 0" + str(bits), "-0"])
    else:
        entry = f"{address}/{rng.randrange(max(0, bits - span), bits + 1)}"
    if rng.random() < 0.1:
        entry = rng.choice(BLANKS) + entry + rng.choice(BLANKS + [""])
    return entry


def check_model_against_ipaddress():
    """The model itself must agree with ipaddress wherever both read a text."""
    for _ in range(3000):
        value = rand_v6_value()
        if format6(value) != str(ipaddress.IPv6Address(value)):
            fail("model format6", value, str(ipaddress.IPv6Address(value)), format6(value))
        text = rng.choice([quirky_v6, quirky_v4])()
        plain = "%" not in text and "[" not in text and not any(c in text for c in "+- \t\u00a0\u2003٣")
        if not plain or re.search(r"(^|[:.])0\d", text) or ("." in text.split(":")[0] and ":" in text):
            continue
        try:
            expected = int(ipaddress.ip_address(text))
        except ValueError:
            expected = None
        got = parse(text)
        if (got[1] if got else None) != expected:
            fail("model parse", text, expected, got)


def check_addresses():
    calls = 0
    entries_seen = 0
    for i in range(16):
        clean = i % 2 == 0
        n = rng.randrange(1, 150)
        entries = [clean_entry() if clean else quirky_entry() for _ in range(n)]
        if i == 1:
            entries = []
        _, got = run("addresses-except", *entries)
        calls += 1
        entries_seen += len(entries)
        expected = model_except(entries)
        if got != expected:
            fail("addresses-except (model)", entries, expected, got)
        if clean:
            independent = ipaddress_except(entries)
            if independent != expected:
                fail("model vs ipaddress", entries, independent, expected)
    # Narrow entries rarely overlap, so every entry that parses leaves its own hole in the answer
    # and a misread one shows.
    narrow = [quirky_entry(8) for _ in range(2000)] + [clean_entry(8) for _ in range(500)]
    for start in range(0, len(narrow), 250):
        batch = narrow[start:start + 250]
        _, got = run("addresses-except", *batch)
        calls += 1
        entries_seen += len(batch)
        if got != model_except(batch):
            # Name the first entry read differently, for a useful message.
            for e in batch:
                _, one = run("addresses-except", e)
                if one != model_except([e]):
                    fail("addresses-except (model)", [e], model_except([e]), one)
                    break
            else:
                fail("addresses-except (model)", batch, model_except(batch), got)
    return calls, entries_seen


# ---------------------------------------------------------------------------------------------
# Codes model

ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
PREFIXES = ("NOLVARA", "NOLVERA", "ORVEL")
CODE_RE = re.compile(r"((NOLVARA|NOLVERA|ORVEL)-?)?[A-Z0-9]{4}(-?[A-Z0-9]{4}){3}", re.IGNORECASE | re.ASCII)
SCHEME_RE = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*:")
BAD_ESCAPE = re.compile(r"%(?![0-9A-Fa-f]{2})")


def code_chars(text):
    reduced = "".join(c for c in text.upper() if "A" <= c <= "Z" or "0" <= c <= "9")
    for p in PREFIXES:
        if reduced.startswith(p):
            reduced = reduced[len(p):]
            break
    return "".join(c for c in reduced if c in ALPHABET)[:16]


def grouped(text):
    chars = code_chars(text)
    return "-".join(chars[i:i + 4] for i in range(0, len(chars), 4))


def unquote_strict(s, plus):
    if BAD_ESCAPE.search(s):
        raise ValueError(s)
    if plus:
        s = s.replace("+", " ")
    return urllib.parse.unquote(s, errors="strict")


def code_from_scan(text):
    text = strip(text)
    if SCHEME_RE.match(text):
        fragment = text.split("#", 1)[1] if "#" in text else ""
        before = text.split("#", 1)[0]
        query = before.split("?", 1)[1] if "?" in before else ""
        try:
            if BAD_ESCAPE.search(query):
                return None
            pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, errors="strict")
            decoded_fragment = unquote_strict(fragment, False)
        except (ValueError, UnicodeDecodeError):
            return None
        codes = [v for k, v in pairs if k == "code"]
        text = strip(codes[0] if codes else decoded_fragment)
    if not text.isascii() or not CODE_RE.fullmatch(text) or len(code_chars(text)) != 16:
        return None
    return "NOLVARA-" + grouped(text)


JUNK = ["ß", "ſ", "ı", "ﬀ", "é", "Ж", "ж", "Ω", "σ", "Ｂ", "ⅷ", "😀", "_", ".", ":", "/", "#", "?", "%"]


def rand_code_text():
    n = rng.choice([16, 16, 16, 15, 17, 20, rng.randrange(0, 24)])
    pool = ALPHABET + (ALPHABET.lower() if rng.random() < 0.3 else "") + ("IO01" if rng.random() < 0.2 else "")
    chars = [rng.choice(pool) for _ in range(n)]
    sep = rng.choice(["-", "-", "", " ", "--", "_", "\t"])
    body = ""
    for i, c in enumerate(chars):
        if i and i % 4 == 0:
            body += sep
        body += c
        if rng.random() < 0.02:
            body += rng.choice(JUNK)
    prefix = rng.choice(["", "", "NOLVARA", "nolvara", "Nolvera", "ORVEL", "orvel", "NOLVARANOLVARA", "X"])
    if prefix:
        prefix += rng.choice(["-", "", " ", "--"])
    text = prefix + body
    if rng.random() < 0.2:
        text = rng.choice(BLANKS + ["\n"]) + text + rng.choice(BLANKS + [""])
    return text


def encode_some(s):
    out = ""
    for c in s:
        r = rng.random()
        if r < 0.1:
            out += "".join(f"%{b:02{rng.choice('xX')}}" for b in c.encode())
        elif r < 0.12 and c == " ":
            out += "+"
        else:
            out += c
    return out


def rand_scan_text():
    code = rand_code_text() if rng.random() < 0.4 else (
        "-".join("".join(rng.choice(ALPHABET) for _ in range(4)) for _ in range(4)))
    r = rng.random()
    if r < 0.25:
        return code
    base = rng.choice(["https://t.example/pair", "nolvara://signin", "tg://resolve?domain=bot", "x:", "C:\\x"])
    joiner = "&" if "?" in base else "?"
    if r < 0.5:
        link = f"{base}{joiner}{rng.choice(['', 'a=1&', 'code&', 'x=%zz&', 'q=%C3%28&'])}code={encode_some(code)}"
        if rng.random() < 0.3:
            link += "&code=" + rng.choice(["nope", code])
        if rng.random() < 0.3:
            link += "#" + rng.choice(["", code, "%"])
        return link
    link = f"{base}#{encode_some(code)}"
    if rng.random() < 0.2:
        link += rng.choice(["%", "%g0", "%e2%28", " "])
    return link


def check_codes():
    texts = [rand_code_text() for _ in range(2500)]
    _, got = run("code", *texts)
    if len(got) != 4 * len(texts):
        fail("code", "line count", 4 * len(texts), len(got))
    else:
        for i, t in enumerate(texts):
            chars = code_chars(t)
            expected = [chars, "true" if len(chars) == 16 else "false", grouped(t), "NOLVARA-" + grouped(t)]
            if got[4 * i:4 * i + 4] != expected:
                fail("code", t, expected, got[4 * i:4 * i + 4])
    scans = [rand_scan_text() for _ in range(2500)]
    rc, got = run("code", "--scan", *scans, expect_codes=(0, 1))
    expected = [code_from_scan(t) or "" for t in scans]
    for t, e, g in zip(scans, expected, got):
        if e != g:
            fail("code --scan", t, e, g)
    if len(got) != len(scans):
        fail("code --scan", "line count", len(scans), len(got))
    if rc != (0 if all(expected) else 1):
        fail("code --scan", "exit code", 0 if all(expected) else 1, rc)
    return len(texts) + len(scans), sum(1 for e in expected if e)


# ---------------------------------------------------------------------------------------------
# Domain names

LABEL_POOL = (
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"
    "äöüßÄÖÜéÉèçñÑøÅłŁ"  # Latin
    "абвгдежзийклмнопрстуфхцчшщъыьэюяАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯёЁ"  # Cyrillic
    "αβγδεζηθικλμνξοπρστυφχψωΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩΣΣΣς"  # Greek, with many capital sigmas
    "中文例子测试日本語한국어ไทยالعربيةעברית"
    "İıǅǄΐ\u0301\u0308\u200d'·"  # special mappings, combining and case-ignorable marks
    "😀🎉𝒜𝔘"
)


def rand_domain():
    labels = []
    for _ in range(rng.randrange(1, 5)):
        n = rng.randrange(0, 14)
        labels.append("".join(rng.choice(LABEL_POOL) for _ in range(n)))
    sep = rng.choice([".", ".", ".", "。"])
    return sep.join(labels) or "x"


def domain_model(name):
    out = []
    for label in name.lower().split("."):
        out.append(label if all(ord(c) < 128 for c in label) else "xn--" + label.encode("punycode").decode("ascii"))
    return ".".join(out)


def check_domains():
    names = [rand_domain() for _ in range(3000)] + ["München.DE", "пример.рф", "Example.COM", "ü", "ΟΔΟΣ.gr"]
    _, got = run("domain-to-ascii", *names)
    if len(got) != len(names):
        fail("domain-to-ascii", "line count", len(names), len(got))
    for n, g in zip(names, got):
        if domain_model(n) != g:
            fail("domain-to-ascii", n, domain_model(n), g)
    return len(names)


def check_usage():
    for args in (["code"], ["code", "--scan"], ["domain-to-ascii"]):
        proc = subprocess.run([TOOL, *args], capture_output=True, timeout=60)
        if proc.returncode != 2 or not proc.stderr or proc.stdout:
            fail("usage", args, "exit 2 with a message on stderr", (proc.returncode, proc.stderr))


def main():
    check_model_against_ipaddress()
    calls, entries = check_addresses()
    codes, scanned = check_codes()
    names = check_domains()
    check_usage()
    print(f"seed {SEED}: {entries} address entries in {calls} calls, {codes} code texts "
          f"({scanned} scans carried a code), {names} domain names")
    if failures:
        print(f"{len(failures)} mismatches; the first ones:")
        for f in failures[:20]:
            print(f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
