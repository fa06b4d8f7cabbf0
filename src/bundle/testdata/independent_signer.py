#!/usr/bin/env python3
"""Signs a bundle, its directory snapshot and its service notice independently of the client.

The payloads are built here from the signing rules (canonical JSON text, snapshot lines, notice
prefix), using only the standard library's json module for reading and Ed25519 from the
cryptography package, so that the client's own payload code is checked against a second
implementation rather than against itself.

Usage: independent_signer.py OUTPUT_DIR

Writes into OUTPUT_DIR:
  bundle.json         the signed bundle (service_notice embedded byte for byte)
  notice.json         the raw text of the embedded notice
  signing_pubkey.txt  standard base64 of the bundle-signing (and notice-signing) key
  governance_pubkey.txt  standard base64 of the governance key that signs the snapshot
  bundle.payload, snapshot.payload, notice.payload  the exact signed bytes
  facts.json          values the test checks against (iat, epoch, ...)
"""

import base64
import json
import math
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


class NumberText(str):
    """A JSON number kept as the exact text it had in the input."""


def format_double(d):
    """Shortest text that reads back as d; plain notation for 0 and [1e-6, 1e21)."""
    if d == 0:
        return "-0" if math.copysign(1.0, d) < 0 else "0"
    sign = "-" if d < 0 else ""
    r = repr(abs(d))  # shortest round-trip digits
    mantissa, _, exp = r.partition("e")
    exp = int(exp) if exp else 0
    whole, _, frac = mantissa.partition(".")
    if frac == "0":
        frac = ""
    digits = (whole + frac).lstrip("0")
    # value = int(digits) * 10**scale
    scale = exp - len(frac)
    stripped = digits.rstrip("0")
    scale += len(digits) - len(stripped)
    digits = stripped
    point = len(digits) + scale  # position of the decimal point from the left of digits
    if 1e-6 <= abs(d) < 1e21:
        if scale >= 0:
            text = digits + "0" * scale
        elif point > 0:
            text = digits[:point] + "." + digits[point:]
        else:
            text = "0." + "0" * (-point) + digits
    else:
        x = point - 1
        text = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        text += "e" + ("+" if x >= 0 else "-") + str(abs(x))
    return sign + text


def encode_string(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\b":
            out.append("\\b")
        elif ch == "\f":
            out.append("\\f")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif c < 0x20:
            out.append("\\u%04x" % c)
        elif c in (0x2028, 0x2029):
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canonical(v):
    """Compact JSON, members sorted by the bytes of their UTF-8 names at every depth."""
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, NumberText):
        return str(v)
    if isinstance(v, str):
        return encode_string(v)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return format_double(v)
    if isinstance(v, list):
        return "[" + ",".join(canonical(e) for e in v) + "]"
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(encode_string(k) + ":" + canonical(v[k]) for k in keys) + "}"
    raise TypeError(type(v))


def bundle_payload(b):
    node_always = ["id", "transport", "addr", "uuid", "sni", "pubkey", "short_id", "flow",
                   "fingerprint", "country"]
    node_optional = ["path", "host", "ss_method", "ss_password", "stls_password", "password",
                     "tls_cert"]
    nodes = []
    for n in b.get("nodes") or []:
        m = {k: n.get(k, "") for k in node_always}
        m["port"] = n.get("port", 0)
        for k in node_optional:
            if n.get(k):
                m[k] = n[k]
        nodes.append(m)
    fc = b.get("first_contact") or {}
    snowflake = fc.get("snowflake")
    if snowflake is not None:
        # Numbers inside the hints are signed as double-precision values.
        snowflake = json.loads(json.dumps(snowflake), parse_int=float)
    m = {
        "v": b.get("v", 0),
        "iat": b.get("iat", 0),
        "exp": b.get("exp", 0),
        "directory_epoch": b.get("directory_epoch", 0),
        "identity_id": b.get("identity_id", ""),
        "nodes": nodes,
        "first_contact": {
            "next_dnstt_domains": fc.get("next_dnstt_domains") or [],
            "doh_resolvers": fc.get("doh_resolvers") or [],
            "snowflake": snowflake,
        },
    }
    return canonical(m).encode("utf-8")


def snapshot_payload(s):
    lines = ["veln-directory-v1", str(s["epoch"]), s["active_signing_pubkey_b64"]]
    if s.get("gateway_keys"):
        lines.append("gateways")
        lines.extend(sorted(s["gateway_keys"], key=lambda k: k.encode("utf-8")))
    return "\n".join(lines).encode("utf-8")


def notice_payload(raw):
    v = json.loads(raw, parse_int=NumberText, parse_float=NumberText)
    if isinstance(v, dict):
        v.pop("sig", None)
    return b"veln-notice-v1\n" + canonical(v).encode("utf-8")


def b64(data):
    return base64.b64encode(data).decode("ascii")


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    signing = Ed25519PrivateKey.generate()
    governance = Ed25519PrivateKey.generate()
    iat = 1700000000

    # The notice is written by hand: member order, white space, escapes and number text that a
    # re-serialisation would change, and a member the client does not know.
    notice_body = ('{\n  "recommended_version" : "0.14.0",\n  "reason": "secur\\u0069ty",\n'
                   '  "control_url": "https:\\/\\/cp.example\\/v1?a=1&b=<2>",\n'
                   '  "issued_at": 1700000000, "note": {"weight": 1.50, "big": 1E3, "z": [], '
                   '"a": "\\u2028"}\n')
    notice_sig = signing.sign(notice_payload(notice_body + "}"))
    notice_raw = notice_body + ',  "sig": "' + b64(notice_sig) + '"\n}'
    assert notice_payload(notice_raw) == notice_payload(notice_body + "}")

    snapshot = {
        "active_signing_pubkey_b64": b64(raw_public(signing)),
        "epoch": 12,
        "gateway_keys": ["gw-b", "gw-a", "gw-c"],
    }
    snapshot["sig"] = b64(governance.sign(snapshot_payload(snapshot)))

    bundle = {
        "v": 42,
        "iat": iat,
        "exp": iat + 7 * 86400,
        "identity_id": "id-\u00e9<&>",
        "directory_epoch": 12,
        "nodes": [
            {"id": "edge1", "transport": "vless-reality", "addr": "192.0.2.10", "port": 443,
             "uuid": "u-1", "sni": "www.example.com", "pubkey": "pk", "short_id": "ab",
             "flow": "xtls-rprx-vision", "fingerprint": "chrome", "country": "NL"},
            {"id": "edge2", "transport": "vless-ws", "addr": "2001:db8::1", "port": 8443,
             "uuid": "u-2", "sni": "ws.example.com", "pubkey": "", "short_id": "", "flow": "",
             "fingerprint": "firefox", "path": "/ws?x=<1>&y=\u2028", "host": "",
             "country": "DE\n\x1f\x7f"},
            {"id": "edge3", "transport": "ss-shadowtls", "addr": "198.51.100.7", "port": 443,
             "ss_method": "2022-blake3-aes-128-gcm", "ss_password": "c3M=",
             "stls_password": "stls", "country": "\U0001f600"},
        ],
        "first_contact": {
            "next_dnstt_domains": ["t.example.net"],
            "doh_resolvers": [],
            "snowflake": {"url": "https://broker.example/", "front": "cdn.example",
                          "port": 443, "big": 1e21, "ratio": 0.5, "tiny": 1.5e-7,
                          "nested": {"b": [1, 2.5, None, True], "a": "x"}},
        },
        "entitlements": {"split_enabled": True, "tier": "pro", "paid_until": iat + 86400},
        "node_tiers": {"edge1": "pro", "edge2": "free"},
        "zone_list_version": 3,
        "directory_snapshot": snapshot,
    }
    bundle["sig"] = b64(signing.sign(bundle_payload(bundle)))

    # The notice goes in as its raw text, so that the bundle carries it byte for byte.
    text = json.dumps(bundle, indent=2)
    assert text.endswith("\n}")
    text = text[:-2] + ',\n  "service_notice": ' + notice_raw + "\n}"

    files = {
        "bundle.json": text.encode("utf-8"),
        "notice.json": notice_raw.encode("utf-8"),
        "signing_pubkey.txt": b64(raw_public(signing)).encode("ascii"),
        "governance_pubkey.txt": b64(raw_public(governance)).encode("ascii"),
        "bundle.payload": bundle_payload(bundle),
        "snapshot.payload": snapshot_payload(snapshot),
        "notice.payload": notice_payload(notice_raw),
        "facts.json": json.dumps({"iat": iat, "epoch": snapshot["epoch"]}).encode("ascii"),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
