"""Address books of the stand-in account server: the personal book, shared books by guid and
the old whole-book interface, held in memory under STATE["ab"].

State (set with /__fake/state {"ab": {...}}; missing keys take the defaults below):
    tokens          accepted bearer tokens; empty accepts any
    personal_guid   guid of the personal book; null answers 200 {} (no guid)
    personal_404, settings_404, profiles_404, legacy_404   answer 404 instead
    max_peer_one_ab the settings reply's capacity; null leaves the member out
    profiles        [AbProfile] of the shared books
    books           {guid: {"peers": [peer], "tags": [{"name", "color"}]}}
    legacy          the old interface's book text, or null for "no book"

Every request is checked strictly (method, headers, query names and order, body types and
key order); a broken rule is recorded as a violation and answered 400.
"""

import json

from fake_core import LOCK, STATE, Reply, error, prefix_route, route, violation

PAGE_KEYS = ["current", "pageSize"]
LEGACY_PEER_KEYS = ["id", "username", "hostname", "platform", "alias", "tags", "hash"]
PEER_KEYS = ["id", "hash", "password", "username", "hostname", "platform", "alias", "tags",
             "forceAlwaysRelay", "rdpPort", "rdpUsername", "loginName", "device_group_name",
             "note", "same_server"]
UPDATE_KEYS = {"alias", "note", "tags", "password", "hash", "username", "hostname", "platform"}


class Obj(list):
    """A JSON object as the list of its (key, value) pairs, in the order sent."""

    def keys(self):
        return [k for k, _ in self]

    def get(self, key, default=None):
        for k, v in self:
            if k == key:
                return v
        return default


def defaults():
    return {"tokens": [], "personal_guid": "personal-guid", "personal_404": False,
            "settings_404": False, "profiles_404": False, "legacy_404": False,
            "max_peer_one_ab": 0, "profiles": [], "books": {}, "legacy": None}


def ab():
    """The books' state, made on first use (a reset empties STATE)."""
    st = STATE.setdefault("ab", defaults())
    for k, v in defaults().items():
        st.setdefault(k, v)
    return st


class Broken(Exception):
    pass


def broken(req, text):
    violation(req, text)
    raise Broken(text)


def plain(value):
    """An Obj tree as plain dicts and lists, for storing."""
    if isinstance(value, Obj):
        return {k: plain(v) for k, v in value}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def parse_body(req):
    try:
        return json.loads(req.body.decode("utf-8"), object_pairs_hook=Obj)
    except (UnicodeDecodeError, ValueError) as e:
        broken(req, f"body is not JSON: {e}")


def is_text(v):
    return isinstance(v, str)


def is_color(v):
    return type(v) is int and 0 <= v <= 0xFFFFFFFF


def authorized(req):
    token = req.bearer()
    tokens = ab()["tokens"]
    return not tokens or token in tokens


def handler(check):
    """Wraps a handler: token check, violations answered 400."""

    def wrap(fn):
        def run(req, *rest):
            with LOCK:
                try:
                    check(req)
                    if not authorized(req):
                        return Reply(401, json_body={"error": "Unauthorized"})
                    return fn(req, *rest)
                except Broken as e:
                    return error(400, f"fake: {e}")
        return run
    return wrap


def reading(req):
    """The reading requests: POST, no body, "Content-Length: 0" exactly once."""
    req.expect_headers(auth=True, json_type=True, empty_body=True)
    cl = [v for k, v in req.headers if k.lower() == "content-length"]
    if cl != ["0"]:
        broken(req, f"Content-Length {cl}, expected exactly ['0']")


def editing(req):
    req.expect_headers(auth=True, json_type=True)
    if not req.body:
        broken(req, "no body")


def page_of(req, items, extra=()):
    names = PAGE_KEYS + list(extra)
    got = [k for k, _ in req.query]
    if got != names:
        broken(req, f"query parameters {got}, expected {names}")
    q = dict(req.query)
    if q["pageSize"] != "100" or not q["current"].isdigit() or int(q["current"]) < 1:
        broken(req, f"page query {req.query}")
    n = int(q["current"])
    return {"total": len(items), "data": items[(n - 1) * 100:n * 100]}


def book_of(req, guid):
    books = ab()["books"]
    if guid not in books:
        broken(req, f"no book with guid {guid!r}")
    book = books[guid]
    book.setdefault("peers", [])
    book.setdefault("tags", [])
    return book


def object_with(req, body, keys, what):
    if not isinstance(body, Obj) or body.keys() != keys:
        broken(req, f"{what} keys {body.keys() if isinstance(body, Obj) else type(body).__name__}, expected {keys}")


# ---- the list of books ----------------------------------------------------------------

@route("POST", "/api/ab/personal")
@handler(reading)
def personal(req):
    st = ab()
    if st["personal_404"]:
        return Reply(404, "404 page not found")
    if st["personal_guid"] is None:
        return Reply(200, json_body={})
    return Reply(200, json_body={"guid": st["personal_guid"]})


@route("POST", "/api/ab/settings")
@handler(reading)
def settings(req):
    st = ab()
    if st["settings_404"]:
        return Reply(404, "404 page not found")
    if st["max_peer_one_ab"] is None:
        return Reply(200, json_body={})
    return Reply(200, json_body={"max_peer_one_ab": st["max_peer_one_ab"]})


@route("POST", "/api/ab/shared/profiles")
@handler(reading)
def profiles(req):
    st = ab()
    if st["profiles_404"]:
        return Reply(404, "404 page not found")
    return Reply(200, json_body=page_of(req, st["profiles"]))


# ---- one book -------------------------------------------------------------------------

@route("POST", "/api/ab/peers")
@handler(reading)
def peers(req):
    got = [k for k, _ in req.query]
    if got != PAGE_KEYS + ["ab"]:
        broken(req, f"query parameters {got}, expected {PAGE_KEYS + ['ab']}")
    book = book_of(req, dict(req.query)["ab"])
    return Reply(200, json_body=page_of(req, book["peers"], ["ab"]))


@prefix_route("POST", "/api/ab/tags/")
@handler(reading)
def tags(req, guid):
    if req.query:
        broken(req, f"unexpected query {req.query}")
    return Reply(200, json_body=book_of(req, guid)["tags"])


@prefix_route("POST", "/api/ab/peer/add/")
@handler(editing)
def peer_add(req, guid):
    book = book_of(req, guid)
    body = parse_body(req)
    if not isinstance(body, Obj) or not is_text(body.get("id")):
        broken(req, "peer without a text id")
    # The client puts "tags" back behind the rest once it has dropped unknown tags.
    keys = [k for k in body.keys() if k != "tags"]
    add_id = ["id", "alias", "password", "note"]
    if keys != [k for k in add_id if k in keys] and keys != [k for k in PEER_KEYS if k in keys]:
        broken(req, f"peer keys {body.keys()} out of order")
    if len(set(body.keys())) != len(body.keys()) or not set(body.keys()) <= set(PEER_KEYS):
        broken(req, f"peer keys {body.keys()}")
    if any(p["id"] == body.get("id") for p in book["peers"]):
        broken(req, f"peer {body.get('id')} added twice")
    book["peers"].append(plain(body))
    return Reply(200)


@prefix_route("PUT", "/api/ab/peer/update/")
@handler(editing)
def peer_update(req, guid):
    book = book_of(req, guid)
    body = parse_body(req)
    if not isinstance(body, Obj) or not is_text(body.get("id")):
        broken(req, "update without a text id")
    changed = [k for k in body.keys() if k != "id"]
    if not changed or not set(changed) <= UPDATE_KEYS:
        broken(req, f"update members {body.keys()}")
    for k, v in body:
        if k == "tags":
            if not isinstance(v, list) or isinstance(v, Obj) or not all(is_text(t) for t in v):
                broken(req, "tags is not a list of texts")
        elif not is_text(v):
            broken(req, f"{k} is not a text")
    for p in book["peers"]:
        if p["id"] == body.get("id"):
            p.update(plain(body))
    return Reply(200)


def text_list(req, body, what):
    if not isinstance(body, list) or isinstance(body, Obj) or not all(is_text(x) for x in body):
        broken(req, f"{what} is not a JSON array of texts")
    return body


@prefix_route("DELETE", "/api/ab/peer/")
@handler(editing)
def peer_delete(req, guid):
    book = book_of(req, guid)
    ids = text_list(req, parse_body(req), "ids")
    book["peers"] = [p for p in book["peers"] if p["id"] not in ids]
    return Reply(200)


@prefix_route("POST", "/api/ab/tag/add/")
@handler(editing)
def tag_add(req, guid):
    book = book_of(req, guid)
    body = parse_body(req)
    object_with(req, body, ["name", "color"], "tag")
    if not is_text(body.get("name")) or not is_color(body.get("color")):
        broken(req, "tag name or colour of the wrong type")
    book["tags"] = [t for t in book["tags"] if t["name"] != body.get("name")]
    book["tags"].append(plain(body))
    return Reply(200)


@prefix_route("PUT", "/api/ab/tag/rename/")
@handler(editing)
def tag_rename(req, guid):
    book = book_of(req, guid)
    body = parse_body(req)
    object_with(req, body, ["old", "new"], "rename")
    for t in book["tags"]:
        if t["name"] == body.get("old"):
            t["name"] = body.get("new")
    return Reply(200)


@prefix_route("PUT", "/api/ab/tag/update/")
@handler(editing)
def tag_update(req, guid):
    book = book_of(req, guid)
    body = parse_body(req)
    object_with(req, body, ["name", "color"], "tag")
    if not is_color(body.get("color")):
        broken(req, "colour is not an integer ARGB value")
    for t in book["tags"]:
        if t["name"] == body.get("name"):
            t["color"] = body.get("color")
    return Reply(200)


@prefix_route("DELETE", "/api/ab/tag/")
@handler(editing)
def tag_delete(req, guid):
    book = book_of(req, guid)
    names = text_list(req, parse_body(req), "names")
    if len(names) != 1:
        broken(req, "a tag delete names one tag")
    book["tags"] = [t for t in book["tags"] if t["name"] not in names]
    return Reply(200)


# ---- the old whole-book interface ----------------------------------------------------------

def legacy_get_headers(req):
    req.expect_headers(auth=True, json_type=True, empty_body=True, accept_gzip=True)


@route("GET", "/api/ab")
@handler(legacy_get_headers)
def legacy_get(req):
    st = ab()
    if st["legacy_404"]:
        return Reply(404, "404 page not found")
    if st["legacy"] is None:
        return Reply(200, "null", gzip=True)
    return Reply(200, json_body={"data": st["legacy"]}, gzip=True)


def check_book_text(req, text):
    try:
        book = json.loads(text, object_pairs_hook=Obj)
    except ValueError as e:
        broken(req, f"book text is not JSON: {e}")
    object_with(req, book, ["tags", "peers", "tag_colors"], "book")
    text_list(req, book.get("tags"), "tags")
    for p in book.get("peers"):
        object_with(req, p, LEGACY_PEER_KEYS, "peer")
        if not all(is_text(p.get(k)) for k in LEGACY_PEER_KEYS if k != "tags"):
            broken(req, "peer member of the wrong type")
    colors = book.get("tag_colors")
    if not is_text(colors):
        broken(req, "tag_colors is not a JSON text")
    colors = json.loads(colors, object_pairs_hook=Obj)
    if not isinstance(colors, Obj) or not all(is_color(v) for _, v in colors):
        broken(req, "tag_colors is not a map of ARGB integers")


@route("POST", "/api/ab")
@handler(editing)
def legacy_push(req):
    body = parse_body(req)
    object_with(req, body, ["data"], "push")
    if not is_text(body.get("data")):
        broken(req, "data is not a text")
    check_book_text(req, body.get("data"))
    ab()["legacy"] = body.get("data")
    return Reply(200)
