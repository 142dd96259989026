"""The client's remote configuration document of the stand-in account server.

State (set with /__fake/state {"config": {...}}):
  status:   the reply's status (default 200)
  document: the JSON value served as the body (default {})
  raw:      a text served as the body instead of the document, when present
The request must carry no account token and only the service's default JSON type.
"""

from fake_core import STATE, Reply, route, violation


@route("GET", "/api/quillmar/config")
def config(req):
    if req.header("Authorization") is not None:
        violation(req, "the configuration request carries an Authorization header")
    req.expect_headers(auth=False, json_type=True, empty_body=True)
    st = STATE.get("config", {})
    status = st.get("status", 200)
    if "raw" in st:
        return Reply(status, st["raw"], {"Content-Type": "application/json"})
    return Reply(status, json_body=st.get("document", {}))
