"""Bastion, viewer and VPN routes of the stand-in platform.

  GET  /item/desktop/{id}/bastion                  the desktop's bastion entry
  PUT  /item/desktop/{id}/bastion                  replaces its "ssh", "http" and "domains"
  PUT  /item/desktop/{id}/bastion/authorized-keys  replaces its SSH keys
  GET  /item/desktop/{id}/get-viewer/file-spice    {"content": the SPICE file, escaped}
  GET  /item/user/vpn/config                       {"content", "name", "ext"}

A desktop's entry is its "_bastion" member, made on first use with the target id
"bt-" and the desktop id. When the platform has a `bastion_keys_dir` (the `keys_dir`
of a tests/standins/sshd.py fixture), every change of an entry writes the file named
after its target id there: the authorized keys while SSH is on, nothing while it is
off, so that keys armed through the platform are what the sshd lets in.

The SPICE file is the desktop's "_spice" member (the text as the platform sends it,
newlines written as backslash-n) or one made for it with a "ca=" certificate block; a
desktop that is not started has no viewer (409). The VPN answer is the part "vpn" of
the state (seed {"vpn": {...}}).
"""
import os

from tests.standins.platform_common import API, refusal
from tests.standins.platform_desktops import json_body, of_desktop
from tests.standins.server import Answer

SPICE_CA = ["-----BEGIN CERTIFICATE-----", "MIIBszCCAVmgAwIBAgIUStandinOnlyNotARealCertificate0",
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v",
            "-----END CERTIFICATE-----"]

DEFAULT_VPN = {"content": "[Interface]\nPrivateKey = c3RhbmQtaW4ga2V5IG9ubHk=\nAddress = 10.200.0.2/32\n\n"
                          "[Peer]\nPublicKey = c3RhbmQtaW4gcGVlciBvbmx5=\nEndpoint = 127.0.0.1:51820\n"
                          "AllowedIPs = 10.200.0.0/16\n",
               "name": "vorna-vpn", "ext": "conf"}


def entry(d):
    return d.setdefault("_bastion", {
        "id": "bt-" + d["id"], "desktop_id": d["id"], "user_id": "standin-user",
        "ssh": {"enabled": False, "port": 22, "authorized_keys": []},
        "http": {"enabled": False, "http_port": 80, "https_port": 443, "proxy_protocol": False},
        "domains": [],
    })


def publish_keys(p, b):
    folder = getattr(p, "bastion_keys_dir", None)
    if not folder:
        return
    keys = (b["ssh"].get("authorized_keys") or []) if b["ssh"].get("enabled") else []
    path = os.path.join(folder, b["id"])
    with open(path + ".new", "w") as f:
        f.write("".join(k.strip() + "\n" for k in keys))
    os.chmod(path + ".new", 0o644)
    os.replace(path + ".new", path)


@of_desktop
def get_bastion(p, req, d):
    return Answer(json_value=entry(d))


@of_desktop
def put_bastion(p, req, d):
    body = json_body(req)
    if body is None or not isinstance(body.get("ssh"), dict) or not isinstance(body.get("http"), dict):
        return refusal(400, "The bastion takes an ssh and an http part")
    keys = body["ssh"].get("authorized_keys")
    if not isinstance(keys, list) or not all(isinstance(k, str) for k in keys):
        return refusal(400, "authorized_keys must be a list of texts")
    if not isinstance(body["ssh"].get("port"), int):
        return refusal(400, "the SSH port must be an integer")
    b = entry(d)
    b["ssh"] = dict(body["ssh"])
    b["http"] = dict(body["http"])
    b["domains"] = list(body.get("domains") or [])
    publish_keys(p, b)
    return Answer(json_value=b)


@of_desktop
def put_keys(p, req, d):
    body = json_body(req)
    keys = body.get("authorized_keys") if body else None
    if not isinstance(keys, list) or not all(isinstance(k, str) for k in keys):
        return refusal(400, "authorized_keys must be a list of texts")
    b = entry(d)
    b["ssh"]["authorized_keys"] = list(keys)
    publish_keys(p, b)
    return Answer(json_value={"ok": True})


@of_desktop
def spice_file(p, req, d):
    if "_spice" in d:
        return Answer(json_value=d["_spice"])
    if d.get("status") not in ("Started", "WaitingIP"):
        return refusal(409, "Desktop %s is not started" % d["id"])
    lines = ["[virt-viewer]", "type=spice", "host=127.0.0.1", "port=5900",
             "password=standin-%s" % d["id"], "ca=" + SPICE_CA[0]] + SPICE_CA[1:] + ["host-subject=CN=standin"]
    return Answer(json_value={"content": "\\n".join(lines) + "\\n"})


def vpn_config(p, req):
    return Answer(json_value=getattr(p, "vpn", DEFAULT_VPN))


def install(p):
    def seed_vpn(value):
        p.vpn = value
    p.seed_vpn = seed_vpn
    p.api("GET", API + "/item/desktop/{id}/bastion", get_bastion)
    p.api("PUT", API + "/item/desktop/{id}/bastion", put_bastion)
    p.api("PUT", API + "/item/desktop/{id}/bastion/authorized-keys", put_keys)
    p.api("GET", API + "/item/desktop/{id}/get-viewer/file-spice", spice_file)
    p.api("GET", API + "/item/user/vpn/config", vpn_config)

