"""The accessible devices of the stand-in account server: device groups, users and peers that
the signed-in account may reach, held in memory under STATE["groups"].

State (set with /__fake/state {"groups": {...}}; missing keys take the defaults below):
    tokens          accepted bearer tokens; empty accepts any
    device_groups   [{"name"}]            served by GET /api/device-group/accessible
    users           [UserPayload map]     served by GET /api/users
    peers           [PeerPayload map]     served by GET /api/peers
    errors          {path: text}          answer 200 {"error": text} instead of a page
    totals          {path: n}             report this "total" (and pages past the list empty)

Every request is checked strictly: GET, no body, no Content-Type, one bearer token, and the
query parameters with their values in their order; a broken rule is recorded as a violation
and answered 400.
"""

from fake_core import LOCK, STATE, Reply, error, route, violation

QUERIES = {
    "/api/device-group/accessible": ["current", "pageSize"],
    "/api/users": ["current", "pageSize", "accessible", "status"],
    "/api/peers": ["current", "pageSize", "accessible", "status"],
}
LISTS = {
    "/api/device-group/accessible": "device_groups",
    "/api/users": "users",
    "/api/peers": "peers",
}


def groups():
    st = STATE.setdefault("groups", {})
    for k, v in {"tokens": [], "device_groups": [], "users": [], "peers": [], "errors": {},
                 "totals": {}}.items():
        st.setdefault(k, v)
    return st


def check(req):
    """The rules of the three list requests; returns the page number or None."""
    ok = True
    auth = [v for k, v in req.headers if k.lower() == "authorization"]
    if len(auth) != 1 or not auth[0].startswith("Bearer "):
        violation(req, f"Authorization {auth}, expected one bearer token")
        ok = False
    if any(k.lower() == "content-type" for k, _ in req.headers):
        violation(req, "a GET of the accessible lists carries a Content-Type")
        ok = False
    if req.body:
        violation(req, f"body should be empty, has {len(req.body)} bytes")
        ok = False
    names = QUERIES[req.path]
    got = [k for k, _ in req.query]
    if got != names:
        violation(req, f"query parameters {got}, expected {names}")
        return None
    q = dict(req.query)
    if q["pageSize"] != "100" or not q["current"].isdigit() or int(q["current"]) < 1:
        violation(req, f"page query {req.query}")
        return None
    if "accessible" in q and (q["accessible"] != "" or q["status"] != "1"):
        violation(req, f"filter query {req.query}")
        return None
    return int(q["current"]) if ok else None


def serve(req):
    with LOCK:
        page = check(req)
        if page is None:
            return error(400, "fake: broken request")
        st = groups()
        token = req.bearer()
        if st["tokens"] and token not in st["tokens"]:
            return Reply(401, json_body={"error": "Unauthorized"})
        if req.path in st["errors"]:
            return Reply(200, json_body={"error": st["errors"][req.path]})
        items = st[LISTS[req.path]]
        total = st["totals"].get(req.path, len(items))
        return Reply(200, json_body={"total": total, "data": items[(page - 1) * 100:page * 100]})


for _path in QUERIES:
    route("GET", _path)(serve)
