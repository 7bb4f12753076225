"""The module itself: what it registers, KernelError and the mapping of
kernel errors to it."""
import pytest

import quillmarsh_sql_kernel as qmk
from conftest import kernel_error_fields, open_session

STANDARD = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_module_registers_exactly_its_attributes_in_order():
    own = [k for k in vars(qmk) if k not in STANDARD]
    assert own == ["__version__", "KernelError", "Session", "Statement", "ExecutedStatement", "StatementCanceller",
                   "ExecutedAsyncStatement", "Metadata", "ResultStream", "init_logging", "reset_logging"]
    assert qmk.__version__ == "1.0.0"
    assert qmk.__doc__ == ""


def test_kernel_error_class():
    cls = qmk.KernelError
    assert (cls.__module__, cls.__name__, cls.__bases__) == ("quillmarsh_sql_kernel", "KernelError", (Exception,))
    assert cls.__doc__ is None


@pytest.mark.parametrize("name", ["Statement", "ExecutedStatement", "StatementCanceller", "ExecutedAsyncStatement",
                                  "Metadata", "ResultStream"])
def test_only_session_is_constructible(name):
    with pytest.raises(TypeError):
        getattr(qmk, name)()


def test_import_installed_the_log_bridge():
    assert qmk.init_logging() is False


def fail_with(service, ctl, **script):
    ctl.script(match="fail_me", final_state="FAILED", **script)
    s = open_session(service)
    try:
        st = s.statement()
        st.set_sql("SELECT 'fail_me'")
        with pytest.raises(qmk.KernelError) as info:
            st.execute()
        return info.value
    finally:
        s.close()


def test_service_error_carries_every_field(service, ctl):
    e = fail_with(service, ctl, error={"error_code": "DIVIDE_BY_ZERO", "message": "division by zero",
                                       "sql_state": "22012"},
                  display_message="Cannot divide by zero", diagnostic_info="at line 1",
                  error_details_json='{"reason": "zero"}')
    f = kernel_error_fields(e)
    assert f["code"] == "SqlError"
    assert "division by zero" in f["message"]
    assert str(e) == f["message"] and e.args == (f["message"],)
    assert (f["sql_state"], f["error_code"]) == ("22012", "DIVIDE_BY_ZERO")
    assert (f["display_message"], f["diagnostic_info"]) == ("Cannot divide by zero", "at line 1")
    assert f["error_details_json"] == '{"reason": "zero"}'
    assert f["retryable"] is False
    assert f["query_id"]  # the statement id
    assert f["vendor_code"] is None or isinstance(f["vendor_code"], int)


@pytest.mark.parametrize("details,kept,left_out", [
    ("a" * 65536, "a" * 65536, None),
    ("a" * 65537, "a" * 65536, 1),
    # A three-byte character at byte offsets 65535..65537: the cut moves
    # down to its first byte.
    ("a" * 65535 + "\u20ac" + "b" * (70000 - 65538), "a" * 65535, 4465),
])
def test_error_details_json_is_cut_at_a_character_boundary(service, ctl, details, kept, left_out):
    assert len(details.encode()) in (65536, 65537, 70000)
    e = fail_with(service, ctl, error_details_json=details)
    if left_out is None:
        assert e.error_details_json == details
    else:
        assert e.error_details_json == kept + "\u2026[truncated %d bytes]" % left_out


def test_error_with_only_code_and_message(session):
    st = session.statement()
    with pytest.raises(qmk.KernelError) as info:
        st.execute()  # no SQL set
    f = kernel_error_fields(info.value)
    assert f["code"] == "InvalidArgument"
    assert f["message"] == "StatementSpec.sql must be set before execute()"
    assert all(f[k] is None for k in ("sql_state", "error_code", "vendor_code", "http_status", "query_id",
                                      "display_message", "diagnostic_info", "error_details_json"))
    assert f["retryable"] is False


def test_closed_error(session):
    session.close()
    with pytest.raises(qmk.KernelError) as info:
        session.statement()
    f = kernel_error_fields(info.value)
    assert f == {"code": "InvalidStatementHandle", "message": "Session is closed", "sql_state": None,
                 "error_code": None, "vendor_code": None, "http_status": None, "retryable": False,
                 "query_id": None, "display_message": None, "diagnostic_info": None, "error_details_json": None}
    assert str(info.value) == "Session is closed"


def refuse_attribute(refused):
    def setattr_(self, name, value):
        if name == refused:
            raise ValueError("no %s here" % name)
        Exception.__setattr__(self, name, value)
    return setattr_


def test_attribute_that_cannot_be_set_gives_a_plain_kernel_error(service, ctl, monkeypatch):
    monkeypatch.setattr(qmk.KernelError, "__setattr__", refuse_attribute("vendor_code"), raising=False)
    e = fail_with(service, ctl, error={"error_code": "X", "message": "original text"})
    assert type(e) is qmk.KernelError
    assert str(e).startswith("failed to attach kernel error attributes (original kernel error: ")
    assert "original text" in str(e)
    assert str(e).endswith("): ValueError: no vendor_code here")
    assert isinstance(e.__cause__, ValueError)
    assert not hasattr(e, "code")


def test_closed_error_whose_attribute_cannot_be_set_raises_that_failure(service, ctl, monkeypatch):
    s = open_session(service)
    s.close()
    monkeypatch.setattr(qmk.KernelError, "__setattr__", refuse_attribute("code"), raising=False)
    with pytest.raises(ValueError, match="no code here"):
        s.statement()


def _error_importing_in_a_subinterpreter(code):
    """Runs code in a subinterpreter of the legacy kind (sharing the main
    interpreter's lock, as 3.11's only kind), where CPython's own refusal
    of single-phase modules (3.12's isolated default) does not answer first,
    and returns the text of what it raised, or None. CPython's private
    modules for this differ by version: 3.11 and 3.12 _xxsubinterpreters,
    3.13 _interpreters."""
    try:
        import _interpreters
    except ImportError:
        _interpreters = None
    if _interpreters is not None:
        interp = _interpreters.create("legacy")
        try:
            failure = _interpreters.exec(interp, code)
            return None if failure is None else failure.formatted
        finally:
            _interpreters.destroy(interp)
    subinterpreters = pytest.importorskip("_xxsubinterpreters")
    try:
        interp = subinterpreters.create(isolated=False)
    except TypeError:  # 3.11: no other kind
        interp = subinterpreters.create()
    try:
        subinterpreters.run_string(interp, code)
        return None
    except subinterpreters.RunFailedError as e:
        return str(e)
    finally:
        subinterpreters.destroy(interp)


def test_a_subinterpreter_cannot_load_the_module():
    # The exception class and the types exist once per process.
    import sys
    error = _error_importing_in_a_subinterpreter("import sys; sys.path[:] = %r; import quillmarsh_sql_kernel" % sys.path)
    assert error is not None and "ImportError" in error, error
    assert "quillmarsh_sql_kernel cannot be loaded into a subinterpreter" in error, error
