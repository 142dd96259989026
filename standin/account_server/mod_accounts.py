"""Sign-in, current user, sign-out and login options of the stand-in account server.

State (fake_core.STATE["accounts"], set by the tests through the control endpoints):
  users:    {name: {"password", "email_code"?, "tfa_code"?, "display_name", "email",
                    "note", "is_admin", "status", "avatar"}}
  tokens:   {token: name}
  pending:  {secret: name}            a password sign-in waiting for its code
  login_options: [text, ...]           the reply of /api/login-options
Every request is checked strictly (headers, key order and JSON types of the body); a failed
check answers 400 {"error": "fake: ..."} and is recorded as a violation.
"""

import secrets

import fake_core
from fake_core import Reply, error, on_reset, route, violation

LOGIN_KEYS = ["username", "password", "id", "uuid", "autoLogin", "type",
              "verificationCode", "tfaCode", "secret", "deviceInfo"]
REQUIRED_LOGIN_KEYS = ["id", "uuid", "autoLogin", "type", "deviceInfo"]


class Refused(Exception):
    pass


def state():
    s = fake_core.STATE.setdefault("accounts", {})
    s.setdefault("users", {})
    s.setdefault("tokens", {})
    s.setdefault("pending", {})
    s.setdefault("login_options", [])
    return s


def need_id_uuid(body):
    if not isinstance(body, list) or [k for k, _ in body] != ["id", "uuid"]:
        raise Refused("body must be {id, uuid} in this order, got %r" % (body,))
    for k, v in body:
        if type(v) is not str:
            raise Refused("%s must be text" % k)


def user_json(name):
    u = state()["users"][name]
    return {"name": name, "display_name": u.get("display_name", ""), "avatar": u.get("avatar", ""),
            "email": u.get("email", ""), "note": u.get("note", ""), "status": u.get("status", 1),
            "is_admin": bool(u.get("is_admin", False))}


def issue_token(name):
    token = "tok-" + secrets.token_hex(8)
    state()["tokens"][token] = name
    return {"type": "access_token", "access_token": token, "user": user_json(name)}


def check_login_body(body):
    if not isinstance(body, list):
        raise Refused("login body must be an object")
    keys = [k for k, _ in body]
    if keys != [k for k in LOGIN_KEYS if k in keys] or len(set(keys)) != len(keys):
        raise Refused("login keys out of order: %r" % keys)
    if [k for k in keys if k in REQUIRED_LOGIN_KEYS] != REQUIRED_LOGIN_KEYS or keys[-1] != "deviceInfo":
        raise Refused("login keys missing or deviceInfo not last: %r" % keys)
    b = dict(body)
    for k in keys:
        if k == "autoLogin":
            if b[k] is not True:
                raise Refused("autoLogin must be JSON true")
        elif k == "deviceInfo":
            if not isinstance(b[k], list):
                raise Refused("deviceInfo must be an object")
        elif type(b[k]) is not str:
            raise Refused("%s must be text" % k)
    if b["type"] not in ("account", "email_code"):
        raise Refused("type must be account or email_code, got %r" % b["type"])
    return b


def do_login(req):
    req.expect_headers(auth=False)
    if req.header("Authorization") is not None:
        raise Refused("a sign-in carries no Authorization")
    b = check_login_body(req.json())
    users = state()["users"]
    if b["type"] == "account":
        name = b.get("username")
        u = users.get(name)
        if u is None or u.get("password") != b.get("password"):
            return error(401, "Wrong credentials")
        for kind, field in (("email_check", "email_code"), ("tfa_check", "tfa_code")):
            if u.get(field):
                secret = "sec-" + secrets.token_hex(6)
                state()["pending"][secret] = name
                return Reply(json_body={"type": "email_check", "tfa_type": kind, "secret": secret,
                                        "user": user_json(name)})
        return Reply(json_body=issue_token(name))
    name = state()["pending"].get(b.get("secret"))
    if name is None:
        return error(200, "Invalid secret")
    u = users[name]
    if u.get("tfa_code"):
        if b.get("tfaCode") != u["tfa_code"] or b.get("verificationCode") != u["tfa_code"]:
            return error(200, "Wrong 2FA code")
    elif b.get("verificationCode") != u.get("email_code") or "tfaCode" in b:
        return error(200, "Wrong verification code")
    del state()["pending"][b["secret"]]
    return Reply(json_body=issue_token(name))


def do_current_user(req):
    req.expect_headers(auth=True)
    token = req.bearer()
    need_id_uuid(req.json())
    name = state()["tokens"].get(token)
    if name is None:
        return error(401, "Invalid token")
    return Reply(json_body=user_json(name))


def do_logout(req):
    req.expect_headers(auth=True)
    token = req.bearer()
    need_id_uuid(req.json())
    state()["tokens"].pop(token, None)
    return Reply(200, b"")


def do_login_options(req):
    req.expect_headers(auth=False, empty_body=True)
    return Reply(json_body=list(state()["login_options"]))


def checked(fn):
    def handler(req):
        with fake_core.LOCK:
            try:
                return fn(req)
            except Refused as e:
                violation(req, str(e))
                return error(400, "fake: " + str(e))
    return handler


@on_reset
def _reset():
    fake_core.STATE.pop("accounts", None)


route("POST", "/api/login")(checked(do_login))
route("POST", "/api/currentUser")(checked(do_current_user))
route("POST", "/api/logout")(checked(do_logout))
route("GET", "/api/login-options")(checked(do_login_options))
