"""The service's OAuth side: a real OAuth 2.0 authorization server built on
Authlib (client credentials with HTTP Basic or a private_key_jwt assertion,
authorization code with PKCE, refresh tokens, the JWT bearer grant used for
token federation), plus hand-written handlers for the service's own shapes:
the discovery document, Azure-like v1/v2 token endpoints and tenant probe,
an authenticated echo endpoint (/oauth-echo), and fault bodies.

Control (JSON bodies):
  POST /_ctl/oauth/reset             forget clients, tokens, faults, logs
  POST /_ctl/oauth/clients           [{client_id, client_secret?, auth: "basic"|"jwt"|"none",
                                       keys?: [{kid, pem}], grant_types?}]
  POST /_ctl/oauth/issuers           [{issuer, kid, pem}]  foreign JWT issuers (federation)
  POST /_ctl/oauth/config            {"discovery": {...}, "authorize": {...}, "token": {...},
                                      "azure_probe": {...}, "azure_v1": {...}}
  POST /_ctl/oauth/faults            [step, ...]  consumed one per token request
  POST /_ctl/oauth/revoke            {"refresh_token": ...}
  GET  /_ctl/oauth/log               {"requests": [...], "counts": {grant: n}, "issued": [...]}

A fault step: {"status", "body", "content_type", "delay_ms"} answers by
hand; {"pass": true, "delay_ms", "strip": [...], "set": {...}, "status"}
lets Authlib answer and then edits its JSON.
"""
import base64
import html
import json
import os
import secrets
import threading
import time
import urllib.parse

os.environ.setdefault("AUTHLIB_INSECURE_TRANSPORT", "1")

from authlib.oauth2 import rfc7523  # noqa: E402
from authlib.oauth2.rfc6749 import AuthorizationServer, ClientMixin, grants  # noqa: E402
from authlib.oauth2.rfc6749 import OAuth2Payload, OAuth2Request  # noqa: E402
from authlib.oauth2.rfc6749.errors import InvalidClientError, InvalidRequestError  # noqa: E402
from authlib.oauth2.rfc6750 import BearerTokenGenerator  # noqa: E402
from authlib.oauth2.rfc7636 import CodeChallenge  # noqa: E402
from joserfc import jwt  # noqa: E402
from joserfc.errors import JoseError  # noqa: E402
from joserfc.jwk import KeySet, import_key  # noqa: E402

ALGORITHMS = ["RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384"]
JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"


class Store:
    def __init__(self):
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        with self.lock:
            self.clients = {}
            self.issuers = {}
            self.codes = {}
            self.tokens = {}          # access token -> record
            self.refresh = {}         # refresh token -> record
            self.revoked = set()
            self.jtis = set()
            self.config = {}
            self.faults = []
            self.log = []
            self.counts = {}
            self.base = ""

    def count(self, name):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + 1


STORE = Store()


class Client(ClientMixin):
    def __init__(self, spec):
        self.client_id = spec["client_id"]
        self.client_secret = spec.get("client_secret", "")
        self.auth = spec.get("auth", "basic")
        self.grant_types = spec.get("grant_types", ["client_credentials", "authorization_code", "refresh_token"])
        keys = [import_key(k["pem"], parameters={"kid": k["kid"]}) for k in spec.get("keys", [])]
        self.keyset = KeySet(keys) if keys else None

    def get_client_id(self):
        return self.client_id

    def get_default_redirect_uri(self):
        return None

    def get_allowed_scope(self, scope):
        return scope or ""

    def check_redirect_uri(self, redirect_uri):
        # A native client's loopback redirect: any port, no path.
        parsed = urllib.parse.urlsplit(redirect_uri)
        return (parsed.scheme == "http" and parsed.hostname == "localhost" and parsed.port is not None
                and parsed.path == "" and not parsed.query)

    def check_client_secret(self, client_secret):
        return secrets.compare_digest(self.client_secret, client_secret)

    def check_endpoint_auth_method(self, method, endpoint):
        wanted = {"basic": "client_secret_basic", "jwt": Assertion.CLIENT_AUTH_METHOD, "none": "none"}[self.auth]
        return method == wanted

    def check_response_type(self, response_type):
        return response_type == "code"

    def check_grant_type(self, grant_type):
        return grant_type in self.grant_types


class Code:
    def __init__(self, code, request):
        self.code = code
        self.client_id = request.client.client_id
        self.redirect_uri = request.payload.redirect_uri
        self.scope = request.payload.scope or ""
        self.code_challenge = request.payload.data.get("code_challenge")
        self.code_challenge_method = request.payload.data.get("code_challenge_method")

    def get_redirect_uri(self):
        return self.redirect_uri

    def get_scope(self):
        return self.scope


class Credential:
    def __init__(self, refresh_token, record):
        self.refresh_token = refresh_token
        self.record = record

    def get_scope(self):
        return self.record.get("scope", "")

    def check_client(self, client):
        return client.client_id == self.record["client_id"]

    def is_expired(self):
        return False

    def is_revoked(self):
        return self.refresh_token in STORE.revoked


class Payload(OAuth2Payload):
    def __init__(self, data):
        self._data = data

    @property
    def data(self):
        return self._data

    @property
    def datalist(self):
        return {k: [v] for k, v in self._data.items()}


class Request(OAuth2Request):
    def __init__(self, method, uri, headers, query, form):
        super().__init__(method=method, uri=uri, headers=headers)
        self._args = query
        self._form = form
        merged = dict(query)
        merged.update(form)
        self.payload = Payload(merged)

    @property
    def args(self):
        return self._args

    @property
    def form(self):
        return self._form


class Server(AuthorizationServer):
    def __init__(self):
        super().__init__()
        self.register_token_generator("default", BearerTokenGenerator(
            access_token_generator=lambda **kw: "at-" + secrets.token_urlsafe(18),
            refresh_token_generator=lambda **kw: "rt-" + secrets.token_urlsafe(18),
            expires_generator=lambda client, grant_type: int(STORE.config.get("token", {}).get("expires_in", 3600))))

    def query_client(self, client_id):
        return STORE.clients.get(client_id)

    def save_token(self, token, request):
        with STORE.lock:
            record = {"client_id": request.client.client_id if request.client else None,
                      "scope": token.get("scope", ""), "grant": request.payload.grant_type}
            STORE.tokens[token["access_token"]] = record
            if "refresh_token" in token:
                STORE.refresh[token["refresh_token"]] = record

    def send_signal(self, name, *args, **kwargs):
        pass

    def create_oauth2_request(self, request):
        return request

    def create_json_request(self, request):
        raise NotImplementedError()

    def handle_response(self, status, body, headers):
        return status, body, headers

    def get_error_uri(self, request, error):
        return None


class Assertion(rfc7523.JWTBearerClientAssertion):
    CLIENT_AUTH_METHOD = "client_assertion_jwt"

    def get_audiences(self):
        return [STORE.base + "/oidc/v1/token"]

    def validate_jti(self, claims, jti):
        with STORE.lock:
            if jti in STORE.jtis:
                return False
            STORE.jtis.add(jti)
            return True

    def resolve_client_public_key(self, client):
        return client.keyset

    def process_assertion_claims(self, assertion, resolve_key):
        headers, claims = self.extract_assertion(assertion)
        if list(headers.keys()) != ["typ", "alg", "kid"] or headers.get("typ") != "JWT":
            raise InvalidClientError(description="unexpected assertion header %r" % headers)
        if claims.get("exp", 0) - claims.get("iat", 0) != 300:
            raise InvalidClientError(description="assertion lifetime is not 300 seconds")
        try:
            token = jwt.decode(assertion, resolve_key, algorithms=ALGORITHMS)
        except JoseError as e:
            raise InvalidClientError(description=e.description) from e
        self.verify_claims(token.claims)
        return token.claims


class ClientCredentials(grants.ClientCredentialsGrant):
    TOKEN_ENDPOINT_AUTH_METHODS = ["client_secret_basic", Assertion.CLIENT_AUTH_METHOD]


class AuthorizationCode(grants.AuthorizationCodeGrant):
    TOKEN_ENDPOINT_AUTH_METHODS = ["none"]

    def save_authorization_code(self, code, request):
        with STORE.lock:
            STORE.codes[code] = Code(code, request)

    def query_authorization_code(self, code, client):
        with STORE.lock:
            item = STORE.codes.get(code)
        if item and item.client_id == client.client_id:
            return item
        return None

    def delete_authorization_code(self, authorization_code):
        with STORE.lock:
            STORE.codes.pop(authorization_code.code, None)

    def authenticate_user(self, authorization_code):
        return {"id": "user-1"}


class RefreshToken(grants.RefreshTokenGrant):
    TOKEN_ENDPOINT_AUTH_METHODS = ["none"]

    @property
    def INCLUDE_NEW_REFRESH_TOKEN(self):  # noqa: N802
        return bool(STORE.config.get("token", {}).get("rotate_refresh", True))

    def authenticate_refresh_token(self, refresh_token):
        with STORE.lock:
            record = STORE.refresh.get(refresh_token)
        if record is None:
            return None
        cred = Credential(refresh_token, record)
        return None if cred.is_revoked() else cred

    def authenticate_user(self, credential):
        return {"id": "user-1"}

    def revoke_old_credential(self, credential):
        pass


class Federation(rfc7523.JWTBearerGrant):
    def get_audiences(self):
        return [STORE.base + "/oidc/v1/token"]

    def resolve_issuer_client(self, issuer):
        with STORE.lock:
            spec = STORE.issuers.get(issuer)
        if spec is None:
            return None
        return Client({"client_id": "federated:" + issuer, "auth": "none", "grant_types": [JWT_BEARER],
                       "keys": [spec]})

    def resolve_client_public_key(self, client):
        return client.keyset

    def authenticate_user(self, subject):
        return {"id": subject}

    def has_granted_permission(self, client, user):
        return True


def basic_form_decoded(query_client, request):
    """client_secret_basic as RFC 6749 2.3.1 has it: Base64, then form
    decoding (a "+" is a blank), which Authlib's own method does not do."""
    cid, secret = _basic_pair(request.headers)
    if cid and secret:
        client = query_client(cid)
        if client is None:
            raise InvalidClientError(status_code=401, description="The client does not exist on this server.")
        if client.check_client_secret(secret):
            return client
    return None


def _basic_pair(headers):
    auth = headers.get("Authorization", "")
    if not auth.startswith("Basic "):
        return None, None
    try:
        decoded = base64.b64decode(auth[6:], validate=True).decode()
    except ValueError:
        return None, None
    cid, sep, secret = decoded.partition(":")
    if not sep:
        return None, None
    return urllib.parse.unquote_plus(cid), urllib.parse.unquote_plus(secret)


SERVER = Server()
SERVER.register_client_auth_method("client_secret_basic", basic_form_decoded)
SERVER.register_client_auth_method(Assertion.CLIENT_AUTH_METHOD, Assertion())
SERVER.register_grant(ClientCredentials)
SERVER.register_grant(AuthorizationCode, [CodeChallenge(required=True)])
SERVER.register_grant(RefreshToken)
SERVER.register_grant(Federation)


# ---- helpers ----

def _base(handler):
    host = handler.headers.get("Host") or "127.0.0.1:%d" % handler.server.server_address[1]
    return "http://" + host


def _form(body):
    return dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))


def _record(handler, body, extra=None):
    path, query = handler.split_path()
    entry = {"method": handler.command, "path": path, "query": query,
             "headers": [[k, v] for k, v in handler.headers.items()],
             "form": _form(body) if handler.command == "POST" else {}, "t": time.monotonic()}
    if extra:
        entry.update(extra)
    with STORE.lock:
        STORE.log.append(entry)
    return entry


def _json(handler, status, obj, headers=()):
    handler.send(status, json.dumps(obj), list(headers))


def _next_fault():
    with STORE.lock:
        return STORE.faults.pop(0) if STORE.faults else None


def _answer_fault(handler, step):
    time.sleep(step.get("delay_ms", 0) / 1000.0)
    body = step.get("body", "")
    if isinstance(body, (dict, list)):
        body = json.dumps(body)
    if step.get("short_body"):
        handler.send_response_only(step.get("status", 200))
        handler.send_header("Content-Type", step.get("content_type", "application/json"))
        handler.send_header("Content-Length", str(len(body) + 100))
        handler.end_headers()
        handler.wfile.write(body.encode())
        handler.wfile.flush()
        handler.hard_close()
    handler.send(step.get("status", 200), body, content_type=step.get("content_type", "application/json"))


# ---- endpoints ----

def discovery(handler, m):
    _record(handler, b"")
    STORE.count("discovery")
    base = _base(handler)
    cfg = dict(STORE.config.get("discovery", {}))
    mode = cfg.get("mode", "ok")
    doc = {"issuer": base + "/oidc", "authorization_endpoint": base + "/oidc/v1/authorize",
           "token_endpoint": base + "/oidc/v1/token", "jwks_uri": base + "/oidc/jwks.json",
           "grant_types_supported": ["client_credentials", "authorization_code", "refresh_token", JWT_BEARER],
           "code_challenge_methods_supported": ["S256"]}
    if "token_endpoint" in cfg:
        doc["token_endpoint"] = cfg["token_endpoint"]
    if "authorization_endpoint" in cfg:
        doc["authorization_endpoint"] = cfg["authorization_endpoint"]
    if mode == "404":
        handler.send(404, '{"error_code":"NOT_FOUND","message":"no such document"}')
    elif mode == "html":
        handler.send(200, "<html><body>Sign in</body></html>", content_type="text/html")
    elif mode == "missing_token":
        doc.pop("token_endpoint")
        _json(handler, 200, doc)
    elif mode == "numeric_authorization":
        doc["authorization_endpoint"] = 42
        _json(handler, 200, doc)
    elif mode == "duplicate":
        text = json.dumps(doc)[:-1] + ', "token_endpoint": "%s/other"}' % base
        handler.send(200, text)
    elif mode == "503_then_200" and STORE.counts.get("discovery", 0) == 1:
        handler.send(503, '{"error_code":"TEMPORARILY_UNAVAILABLE","message":"try again"}')
    else:
        _json(handler, 200, doc)


def _authorize_request(handler):
    path, query = handler.split_path()
    args = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
    return Request("GET", _base(handler) + handler.path, handler.headers, args, {}), args


def _redirect_to(handler, uri):
    handler.send(302, "", [("Location", uri)], content_type="text/html")


def _complete_authorization(handler, request, args):
    cfg = STORE.config.get("authorize", {})
    mode = cfg.get("mode", "auto")
    redirect_uri = args.get("redirect_uri", "")
    state = args.get("state", "")
    if mode == "deny":
        _redirect_to(handler, redirect_uri + "?error=access_denied&error_description=User+denied&state=" + state)
        return
    if mode == "error_only":
        _redirect_to(handler, redirect_uri + "?error=server_error")
        return
    grant = SERVER.get_consent_grant(request=request, end_user={"id": "user-1"})
    status, body, headers = SERVER.create_authorization_response(request=request, grant_user={"id": "user-1"},
                                                                 grant=grant)
    location = dict(headers).get("Location", "")
    if mode == "wrong_state":
        location = location.replace("state=" + urllib.parse.quote(state), "state=forged")
    elif mode == "error_and_code":
        location += "&error=access_denied"
    _redirect_to(handler, location)


def authorize(handler, m):
    _record(handler, b"")
    STORE.count("authorize")
    request, args = _authorize_request(handler)
    try:
        grant = SERVER.get_consent_grant(request=request, end_user={"id": "user-1"})
    except Exception as e:  # an invalid request is shown, never redirected
        handler.send(400, "<p>invalid authorization request: %s</p>" % html.escape(str(e)), content_type="text/html")
        return
    del grant
    cfg = STORE.config.get("authorize", {})
    if cfg.get("page") == "consent":
        query = html.escape(handler.split_path()[1], quote=True)
        page = ("<!DOCTYPE html><html><head><title>Consent</title></head><body><h1>Allow access?</h1>"
                "<form method=\"post\" action=\"/oidc/v1/authorize/approve\">"
                "<input type=\"hidden\" name=\"q\" value=\"%s\">"
                "<button id=\"allow\" type=\"submit\">Allow</button></form></body></html>" % query)
        handler.send(200, page, content_type="text/html; charset=utf-8")
        return
    _complete_authorization(handler, request, args)


def approve(handler, m):
    body = handler.read_body()
    _record(handler, body)
    STORE.count("approve")
    query = _form(body).get("q", "")
    args = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
    request = Request("GET", _base(handler) + "/oidc/v1/authorize?" + query, handler.headers, args, {})
    _complete_authorization(handler, request, args)


def token(handler, m):
    body = handler.read_body()
    form = _form(body)
    _record(handler, body)
    grant_type = form.get("grant_type", "")
    STORE.count("token")
    STORE.count("token:" + grant_type)
    with STORE.lock:
        STORE.base = _base(handler)
    step = _next_fault()
    if step is not None and not step.get("pass"):
        _answer_fault(handler, step)
        return
    if step is not None:
        time.sleep(step.get("delay_ms", 0) / 1000.0)
    if "client_assertion" in form and (handler.headers.get("Authorization") or "client_id" in form):
        _json(handler, 400, {"error": "invalid_request",
                             "error_description": "an assertion request carries no other client credentials"})
        return
    if grant_type == JWT_BEARER:
        problem = None
        if form.get("scope") != "sql":
            problem = "scope must be sql"
        elif ("identity_federation_client_id" in form) == ("return_original_token_if_authenticated" in form):
            problem = "exactly one of identity_federation_client_id and return_original_token_if_authenticated"
        elif handler.headers.get("Accept") != "*/*":
            problem = "Accept must be */*"
        if problem:
            _json(handler, 400, {"error": "invalid_request", "error_description": problem})
            return
    request = Request("POST", _base(handler) + "/oidc/v1/token", handler.headers, {}, form)
    status, payload, headers = SERVER.create_token_response(request=request)
    if step is not None:
        for k in step.get("strip", []):
            payload.pop(k, None)
        payload.update(step.get("set", {}))
        status = step.get("status", status)
    _json(handler, status, payload, [h for h in headers if h[0].lower() != "content-type"])


def azure_probe(handler, m):
    _record(handler, b"")
    STORE.count("azure_probe")
    cfg = STORE.config.get("azure_probe", {})
    status = cfg.get("status", 302)
    lines = ["HTTP/1.1 %d %s" % (status, "Found" if status == 302 else "OK")]
    raw_location = None
    if "location_b64" in cfg:
        raw_location = base64.b64decode(cfg["location_b64"])
    elif cfg.get("location") is not None:
        raw_location = cfg["location"].encode()
    head = ("\r\n".join(lines) + "\r\nContent-Length: 0\r\n").encode()
    if raw_location is not None:
        head += b"Location: " + raw_location + b"\r\n"
    handler.wfile.write(head + b"\r\n")
    handler.wfile.flush()
    handler.close_connection = True


def azure_token_v2(handler, m):
    body = handler.read_body()
    form = _form(body)
    _record(handler, body, {"tenant": m["tenant"]})
    STORE.count("azure_v2")
    step = _next_fault()
    if step is not None and not step.get("pass"):
        _answer_fault(handler, step)
        return
    cid, secret = _basic_pair(handler.headers)
    client = STORE.clients.get(cid or "")
    if client is None or not client.check_client_secret(secret or ""):
        _json(handler, 401, {"error": "invalid_client", "error_description": "AADSTS7000215: Invalid client secret"})
        return
    access = "az-" + secrets.token_urlsafe(12)
    with STORE.lock:
        STORE.tokens[access] = {"client_id": cid, "scope": form.get("scope", ""), "grant": "azure_v2"}
    _json(handler, 200, {"token_type": "Bearer", "expires_in": 3599, "ext_expires_in": 3599, "access_token": access})


def azure_token_v1(handler, m):
    body = handler.read_body()
    form = _form(body)
    _record(handler, body, {"tenant": m["tenant"]})
    STORE.count("azure_v1")
    step = _next_fault()
    if step is not None and not step.get("pass"):
        _answer_fault(handler, step)
        return
    cfg = STORE.config.get("azure_v1", {})
    client = STORE.clients.get(form.get("client_id", ""))
    if client is None or not client.check_client_secret(form.get("client_secret", "")):
        handler.send(401, "invalid client", content_type="text/plain")
        return
    access = "mgmt-" + secrets.token_urlsafe(12)
    reply = {"access_token": access, "token_type": "Bearer", "expires_in": "3599", "resource": form.get("resource")}
    if "expires_in" in cfg:
        reply["expires_in"] = cfg["expires_in"]
    if cfg.get("omit_expires_in"):
        reply.pop("expires_in")
    if cfg.get("omit_token_type"):
        reply.pop("token_type")
    with STORE.lock:
        STORE.tokens[access] = {"client_id": form.get("client_id"), "scope": form.get("resource"), "grant": "azure_v1"}
    _json(handler, 200, reply)


def sessions(handler, m):
    """An authenticated endpoint: 200 with the caller's token record, 401 for an unknown token."""
    body = handler.read_body()
    _record(handler, body)
    auth = handler.headers.get("Authorization", "")
    token_value = auth[7:] if auth.startswith("Bearer ") else None
    with STORE.lock:
        record = STORE.tokens.get(token_value) if token_value else None
        accepted = token_value in STORE.config.get("accepted_tokens", [])
    if record is None and not accepted:
        _json(handler, 401, {"error_code": "UNAUTHENTICATED", "message": "Invalid access token."})
        return
    _json(handler, 200, {"session_id": "s-" + secrets.token_hex(4), "token": record or {"accepted": True},
                         "headers": [[k, v] for k, v in handler.headers.items()]})


# ---- control ----

def ctl_reset(handler, m):
    handler.read_body()
    STORE.reset()
    handler.send(200, "{}")


def ctl_clients(handler, m):
    specs = json.loads(handler.read_body() or b"[]")
    with STORE.lock:
        for spec in specs:
            STORE.clients[spec["client_id"]] = Client(spec)
    handler.send(200, "{}")


def ctl_issuers(handler, m):
    specs = json.loads(handler.read_body() or b"[]")
    with STORE.lock:
        for spec in specs:
            STORE.issuers[spec["issuer"]] = {"kid": spec["kid"], "pem": spec["pem"]}
    handler.send(200, "{}")


def ctl_config(handler, m):
    cfg = json.loads(handler.read_body() or b"{}")
    with STORE.lock:
        STORE.config.update(cfg)
    handler.send(200, "{}")


def ctl_faults(handler, m):
    steps = json.loads(handler.read_body() or b"[]")
    with STORE.lock:
        STORE.faults = list(steps)
    handler.send(200, "{}")


def ctl_revoke(handler, m):
    data = json.loads(handler.read_body() or b"{}")
    with STORE.lock:
        STORE.revoked.add(data["refresh_token"])
    handler.send(200, "{}")


def ctl_log(handler, m):
    with STORE.lock:
        out = {"requests": list(STORE.log), "counts": dict(STORE.counts), "issued": sorted(STORE.tokens)}
    handler.send(200, json.dumps(out))


def register(route):
    route("GET", r"/oidc/\.well-known/oauth-authorization-server", discovery)
    route("GET", r"/oidc/v1/authorize", authorize)
    route("POST", r"/oidc/v1/authorize/approve", approve)
    route("POST", r"/oidc/v1/token", token)
    route("GET", r"/aad/auth", azure_probe)
    route("POST", r"/(?P<tenant>[^/]+)/oauth2/v2\.0/token", azure_token_v2)
    route("POST", r"/(?P<tenant>[^/]+)/oauth2/token", azure_token_v1)
    route(None, r"/oauth-echo", sessions)
    route("POST", r"/_ctl/oauth/reset", ctl_reset)
    route("POST", r"/_ctl/oauth/clients", ctl_clients)
    route("POST", r"/_ctl/oauth/issuers", ctl_issuers)
    route("POST", r"/_ctl/oauth/config", ctl_config)
    route("POST", r"/_ctl/oauth/faults", ctl_faults)
    route("POST", r"/_ctl/oauth/revoke", ctl_revoke)
    route("GET", r"/_ctl/oauth/log", ctl_log)
