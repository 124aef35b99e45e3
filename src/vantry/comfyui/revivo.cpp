// vantry.comfyui.revivo: restart a ComfyUI server through its manager
// interface and poll its statistics interface until it answers 200 again.
//
// Every request goes through one function, exchange(): no redirect is
// followed, and each request ends `timeout` seconds after it began, connect,
// status line, headers and whatever body is read included: requests' own
// timeout bounds each read, not their sum, so a server that drips its answer
// would hold it for as long as it likes. The restart and poll requests read
// the status only and close the response. Credentials in the base URL are
// used for the requests but shown as *** in every line the module writes.
//
// The module imports `requests`, `time` and `logging` as module attributes
// and reaches `requests.get`, `requests.post`,
// `requests.exceptions.ConnectionError`, `time.time`, `time.sleep` and
// `logging.getLogger` through them at every call, as Python code naming those
// globals would: a host that patches any of them (or the module attributes
// themselves) controls the requests, the clock and the pause.
#include <chrono>
#include <optional>
#include <tuple>

#include "errors.hpp"
#include "pyglue.hpp"

using namespace pyglue;

namespace {

constexpr const char* kModuleName = "vantry.comfyui.revivo";
constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:8188";

struct State : StateBase {
    // module globals and the attributes reached through them
    PyObject *requests, *time, *logging, *get, *post, *exceptions, *ConnectionError, *sleep, *getLogger;
    // instance attributes and methods
    PyObject *base_url, *reboot_api, *stats_api, *timeout, *max_wait, *poll_interval, *flag, *logger;
    PyObject *trigger_reboot, *wait_service_ready;
    // other names
    PyObject *debug, *error, *status_code, *write, *rstrip;
    PyObject *stream, *allow_redirects, *close, *headers, *location;
    // the bounded transport: requests' own get and post, the session's parts,
    // the deadline of the request in progress and the reader that keeps it
    PyObject *own_get, *own_post, *Session, *request, *adapters, *values, *poolmanager, *pool_classes_by_scheme;
    PyObject *deadline_var, *set, *reset, *sock_attr, *deadline_attr, *settimeout, *recv_into, *fp, *raw, *read;
    PyObject *decode_content, *GET, *POST, *BufferedReader, *HTTPResponse, *DeadlineReader, *pool_classes;
    PyObject *file_attr, *RawIOBase;
    // constant values
    PyObject *default_base_url, *module_name, *slash, *reboot_path, *newer_reboot_path, *stats_path;
    PyObject *flag_head, *flag_tail, *empty, *newline, *remote_closed, *scheme_end, *masked_userinfo, *at;
    PyObject* ok_status;
    // the message catalogue
    PyObject *msg_reboot_called, *msg_reboot_dropped, *msg_reboot_conn_error, *msg_reboot_error;
    PyObject *msg_reboot_refused, *msg_reboot_gateway, *msg_reboot_redirected;
    PyObject *msg_poll_start, *msg_poll_ready, *msg_poll_status, *msg_poll_timeout;
    PyObject *line_conn_refused, *line_request_error;
    PyObject *msg_flow_ready, *msg_flow_timeout;
    PyMethodDef *trigger_def = nullptr, *wait_def = nullptr;
    PyObject* globals = nullptr;  // the module's namespace, borrowed
};

// ---- module globals, looked up at each use ---------------------------------------

// A replaced `requests` or `time` attribute of this module takes effect.
Ref global(State& st, PyObject* name) { return module_global(st.globals, name); }

Ref requests_get(State& st) { return getattr(global(st, st.requests).get(), st.get); }
Ref requests_post(State& st) { return getattr(global(st, st.requests).get(), st.post); }

// requests.exceptions.ConnectionError
Ref connection_error_class(State& st) {
    Ref exceptions = getattr(global(st, st.requests).get(), st.exceptions);
    return getattr(exceptions.get(), st.ConnectionError);
}

Ref clock_now(State& st) {
    Ref time_fn = getattr(global(st, st.time).get(), st.time);
    return call(time_fn.get());
}

// ---- small pieces ----------------------------------------------------------------

// self.logger, read afresh at each log call so a replaced logger takes
// effect; the caller then reads the message arguments and calls
// call_method(logger, level, ...), which needs no bound method object.
Ref logger_of(State& st, PyObject* self) { return getattr(self, st.logger); }

// Writes `text` and a newline to the host's current sys.stdout, as print
// does: nothing when sys.stdout is None, RuntimeError when it is gone.
void print_line(State& st, PyObject* text) {
    Ref out = Ref::borrow(PySys_GetObject("stdout"));
    if (!out) raise(PyExc_RuntimeError, "lost sys.stdout");
    if (is_none(out.get())) return;
    Ref line = concat({text, st.newline});
    call_method(out.get(), st.write, line.get());
}

// f"{obj}"
Ref formatted(State& st, PyObject* obj) { return check(PyObject_Format(obj, st.empty)); }

bool py_compare(PyObject* a, PyObject* b, int op) {
    Ref result = check(PyObject_RichCompare(a, b, op));
    return truth(result.get());
}

// ---- credentials -------------------------------------------------------------------

// The user information of `url` ("user:password" in http://user:password@host),
// or an empty Ref when it has none or is not text.
Ref userinfo_of(State& st, PyObject* url) {
    if (!PyUnicode_Check(url)) return {};
    Py_ssize_t length = PyUnicode_GetLength(url);
    Py_ssize_t scheme_end = PyUnicode_Find(url, st.scheme_end, 0, length, 1);
    if (scheme_end == -2) throw_error();
    if (scheme_end < 0) return {};
    Py_ssize_t host_start = scheme_end + 3, host_end = length;
    for (Py_UCS4 delimiter : {U'/', U'?', U'#'}) {
        Py_ssize_t found = PyUnicode_FindChar(url, delimiter, host_start, host_end, 1);
        if (found == -2) throw_error();
        if (found >= 0) host_end = found;
    }
    Py_ssize_t at = PyUnicode_FindChar(url, U'@', host_start, host_end, -1);
    if (at == -2) throw_error();
    if (at <= host_start) return {};
    return check(PyUnicode_Substring(url, host_start, at));
}

// `text` with the user information of `url` shown as ***: "user:pw@" -> "***@".
Ref masked_with(State& st, PyObject* url, PyObject* text) {
    Ref userinfo = userinfo_of(st, url);
    if (!userinfo || !PyUnicode_Check(text)) return Ref::borrow(text);
    Ref secret = concat({userinfo.get(), st.at});
    return check(PyUnicode_Replace(text, secret.get(), st.masked_userinfo, -1));
}

// `text` as the module may show it: without the credentials of self.base_url.
Ref masked(State& st, PyObject* self, PyObject* text) {
    Ref base_url = getattr(self, st.base_url);
    return masked_with(st, base_url.get(), text);
}

// ---- answers and log lines -----------------------------------------------------------

// What a server answered: the status and, for a redirect, where it points.
struct Reply {
    Ref status;
    Ref location;
};

long status_value(PyObject* status) {
    if (!PyLong_Check(status)) return -1;
    long value = PyLong_AsLong(status);
    if (value == -1 && PyErr_Occurred()) throw_error();
    return value;
}

bool is_redirect(PyObject* status) {
    long code = status_value(status);
    return code >= 300 && code < 400;
}

// logger.<level>(msg, self.flag, *args), each argument that is text shown
// without the base URL's credentials; at most three arguments.
void log_line(State& st, PyObject* self, PyObject* level, PyObject* msg, std::initializer_list<PyObject*> args) {
    if (args.size() > 3) raise(PyExc_SystemError, "log_line takes at most three arguments");
    Ref logger = logger_of(st, self);
    Ref flag = getattr(self, st.flag);
    Ref shown[3];
    size_t n = 0;
    for (PyObject* arg : args) shown[n++] = masked(st, self, arg);
    if (n == 0) call_method(logger.get(), level, msg, flag.get());
    if (n == 1) call_method(logger.get(), level, msg, flag.get(), shown[0].get());
    if (n == 2) call_method(logger.get(), level, msg, flag.get(), shown[0].get(), shown[1].get());
    if (n == 3) call_method(logger.get(), level, msg, flag.get(), shown[0].get(), shown[1].get(), shown[2].get());
}

// ---- the bounded transport ---------------------------------------------------------
//
// requests' own get and post are sent through a session of their own, made
// per request as requests.get makes one, whose connections read each answer
// through a _DeadlineReader instead of the socket's own file: every read
// waits only for what is left of the request's time. The deadline reaches
// the connection through a context variable set around the call.

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr auto kReaderInit =
    sig("_DeadlineReader.__init__", "($self, sock, deadline, file)",
        "Read sock until deadline, a reading of a monotonic clock in seconds. file is\n"
        "the socket's own file, kept open until this stream closes: http.client\n"
        "closes the socket through it.",
        Param{"sock", Kind::Any, Required}, Param{"deadline", Kind::Float, Required},
        Param{"file", Kind::Any, Required});

Ref reader_init(State& st, PyObject* self, Args<3>& a) {
    setattr(self, st.sock_attr, a.obj(0));
    Ref deadline = new_float(a.real(1, 0.0));
    setattr(self, st.deadline_attr, deadline.get());
    setattr(self, st.file_attr, a.obj(2));
    return none();
}

constexpr auto kReaderClose = sig("_DeadlineReader.close", "($self)", "Close the stream and the socket's own file.");

Ref reader_close(State& st, PyObject* self, Args<0>&) {
    Ref file = getattr(self, st.file_attr);
    call_method(file.get(), st.close);
    Ref base_close = getattr(st.RawIOBase, st.close);
    return call(base_close.get(), self);
}

constexpr auto kReaderReadable = sig("_DeadlineReader.readable", "($self)", "True: the stream is read.");

Ref reader_readable(State&, PyObject*, Args<0>&) { return new_bool(true); }

constexpr auto kReaderReadinto =
    sig("_DeadlineReader.readinto", "($self, buffer)",
        "sock.recv_into(buffer), waiting no longer than what is left until the deadline;\n"
        "TimeoutError once it has passed.",
        Param{"buffer", Kind::Any, Required});

Ref reader_readinto(State& st, PyObject* self, Args<1>& a) {
    Ref deadline = getattr(self, st.deadline_attr);
    double until = PyFloat_AsDouble(deadline.get());
    if (until == -1.0 && PyErr_Occurred()) throw_error();
    double left = until - monotonic_seconds();
    if (!(left > 0)) raise(PyExc_TimeoutError, "timed out: the request's time limit passed");
    Ref sock = getattr(self, st.sock_attr);
    Ref seconds = new_float(left);
    call_method(sock.get(), st.settimeout, seconds.get());
    return call_method(sock.get(), st.recv_into, a.obj(0));
}

constexpr auto kDeadlineResponse =
    sig("_deadline_response", "(sock, debuglevel=0, method=None, url=None)",
        "http.client.HTTPResponse(sock, ...) that reads sock through a _DeadlineReader\n"
        "when a request of this module is in progress: the response class of its connections.",
        Param{"sock", Kind::Any, Required}, Param{"debuglevel", Kind::Any, Optional},
        Param{"method", Kind::Any, Optional}, Param{"url", Kind::Any, Optional});

Ref deadline_response(State& st, Args<4>& a) {
    Ref zero = new_int(0);
    Ref resp = call(st.HTTPResponse, a.obj(0), a.obj(1, zero.get()), a.obj(2, Py_None), a.obj(3, Py_None));
    Ref deadline = call_method(st.deadline_var, st.get, Py_None);
    if (is_none(deadline.get())) return resp;
    Ref plain = getattr(resp.get(), st.fp);
    Ref reader = call(st.DeadlineReader, a.obj(0), deadline.get(), plain.get());
    Ref buffered = call(st.BufferedReader, reader.get());
    setattr(resp.get(), st.fp, buffered.get());
    return resp;
}

// A requests.Session whose pools make deadline connections.
Ref bounded_session(State& st) {
    Ref session_class = getattr(global(st, st.requests).get(), st.Session);
    Ref session = call(session_class.get());
    Ref adapters = getattr(session.get(), st.adapters);
    Ref each = call_method(adapters.get(), st.values);
    for_each(each.get(), [&](PyObject* adapter) {
        Ref manager = getattr(adapter, st.poolmanager);
        Ref classes = check(PyDict_Copy(st.pool_classes));
        setattr(manager.get(), st.pool_classes_by_scheme, classes.get());
    });
    return session;
}

// A response and the session it came through, if it had one of its own.
struct Exchange {
    Ref resp;
    Ref session;
};

// Closes the response, then its session.
void finish(State& st, Exchange& ex) {
    call_method(ex.resp.get(), st.close);
    if (ex.session) call_method(ex.session.get(), st.close);
}

// send(url, timeout=timeout, stream=True, allow_redirects=False), `send` being
// requests.get or requests.post, in `ex`. requests' own functions run through
// a bounded session, ending `timeout` seconds from now at the latest; a
// replacement (a test's or a host's) is called as it is. Returns false with
// the error set when the request failed; failures before it throw.
bool exchange(State& st, PyObject* send, PyObject* url, PyObject* timeout, Exchange& ex) {
    Ref args = tuple_of({url});
    Ref kwargs = new_dict();
    dict_set(kwargs.get(), st.timeout, timeout);
    dict_set(kwargs.get(), st.stream, Py_True);
    dict_set(kwargs.get(), st.allow_redirects, Py_False);
    PyObject* verb = send == st.own_get ? st.GET : send == st.own_post ? st.POST : nullptr;
    if (!verb || !(PyLong_Check(timeout) || PyFloat_Check(timeout))) {
        ex.resp = Ref::steal_or_null(PyObject_Call(send, args.get(), kwargs.get()));
        return bool(ex.resp);
    }
    double seconds = PyFloat_AsDouble(timeout);
    if (seconds == -1.0 && PyErr_Occurred()) throw_error();
    ex.session = bounded_session(st);
    Ref request = getattr(ex.session.get(), st.request);
    Ref verb_and_url = tuple_of({verb, url});
    Ref deadline = new_float(monotonic_seconds() + seconds);
    Ref token = call_method(st.deadline_var, st.set, deadline.get());
    ex.resp = Ref::steal_or_null(PyObject_Call(request.get(), verb_and_url.get(), kwargs.get()));
    std::optional<CaughtError> failure;
    if (!ex.resp) failure = CaughtError::fetch();
    call_method(st.deadline_var, st.reset, token.get());
    if (!failure) return true;
    Ref session = std::move(ex.session);
    call_method(session.get(), st.close);
    try {
        failure->raise_again();
    } catch (const PyErrorSet&) {
    }
    return false;
}

// The restart and poll requests: only the status, and where a redirect
// points, are read; the response is closed before its body.
bool send_bounded(State& st, PyObject* self, PyObject* send, PyObject* url, Reply& reply) {
    Ref timeout = getattr(self, st.timeout);
    Exchange ex;
    if (!exchange(st, send, url, timeout.get(), ex)) return false;
    finish(st, ex);
    reply.status = getattr(ex.resp.get(), st.status_code);
    if (is_redirect(reply.status.get())) {
        Ref headers = getattr(ex.resp.get(), st.headers);
        reply.location = call_method(headers.get(), st.get, st.location);
    }
    return true;
}

constexpr auto kFetch =
    sig("_fetch", "(url, timeout=5, limit=65536)",
        "GET url as ComfyUIManager sends its requests (no redirect followed, done\n"
        "within timeout seconds) and return (status, body), body being at most\n"
        "limit + 1 bytes of the decoded body: longer means it was cut.",
        Param{"url", Kind::Str, Required}, Param{"timeout", Kind::Any, Optional},
        Param{"limit", Kind::Int, Optional});

Ref fetch(State& st, Args<3>& a) {
    Ref timeout = a.given(1) ? Ref::borrow(a.obj(1)) : new_int(5);
    Ref get = requests_get(st);
    Exchange ex;
    if (!exchange(st, get.get(), a.obj(0), timeout.get(), ex)) throw_error();
    Ref status, body;
    auto err = catch_error([&] {
        status = getattr(ex.resp.get(), st.status_code);
        Ref raw = getattr(ex.resp.get(), st.raw);
        Ref read = getattr(raw.get(), st.read);
        Ref limit = a.given(2) ? Ref::borrow(a.obj(2)) : new_int(65536);
        Ref one = new_int(1);
        Ref amount = check(PyNumber_Add(limit.get(), one.get()));
        Ref args = tuple_of({amount.get()});
        Ref kwargs = new_dict();
        dict_set(kwargs.get(), st.decode_content, Py_True);
        body = call_kw(read.get(), args.get(), kwargs.get());
    });
    finish(st, ex);
    if (err) err->raise_again();
    return tuple_of({status.get(), body.get()});
}

// ---- constructor -------------------------------------------------------------------

constexpr auto kInit = sig(
    "ComfyUIManager.__init__",
    "($self, base_url='http://127.0.0.1:8188', timeout=5, max_wait_seconds=60, poll_interval=2.0, logger=None)",
    "base_url: the server's root URL; trailing slashes are dropped from the endpoint URLs.\n"
    "timeout: the time limit in seconds of every HTTP request.\n"
    "max_wait_seconds: how long wait_service_ready polls before giving up.\n"
    "poll_interval: the pause in seconds after each unsuccessful poll.\n"
    "logger: an object with debug() and error(); by default the logger 'vantry.comfyui.revivo'.",
    Param{"base_url", Kind::Str, Optional}, Param{"timeout", Kind::Int, Optional},
    Param{"max_wait_seconds", Kind::Int, Optional}, Param{"poll_interval", Kind::Float, Optional},
    Param{"logger", Kind::Any, Optional});

// base_url.rstrip("/")
Ref strip_trailing_slashes(State& st, PyObject* url) { return call_method(url, st.rstrip, st.slash); }

Ref default_logger(State& st) {
    Ref get_logger = getattr(global(st, st.logging).get(), st.getLogger);
    return call(get_logger.get(), st.module_name);
}

Ref init(State& st, PyObject* self, Args<5>& a) {
    PyObject* base_url = a.obj(0, st.default_base_url);
    Ref timeout = a.given(1) ? Ref::borrow(a.obj(1)) : new_int(5);
    Ref max_wait = a.given(2) ? Ref::borrow(a.obj(2)) : new_int(60);
    Ref poll_interval = new_float(a.real(3, 2.0));
    PyObject* logger = a.obj(4, Py_None);

    Ref stripped = strip_trailing_slashes(st, base_url);
    setattr(self, st.base_url, stripped.get());
    setattr(self, st.reboot_api, concat({stripped.get(), st.reboot_path}).get());
    setattr(self, st.stats_api, concat({stripped.get(), st.stats_path}).get());
    setattr(self, st.timeout, timeout.get());
    setattr(self, st.max_wait, max_wait.get());
    setattr(self, st.poll_interval, poll_interval.get());
    Ref shown_url = masked_with(st, base_url, base_url);
    setattr(self, st.flag, concat({st.flag_head, shown_url.get(), st.flag_tail}).get());
    Ref chosen = truth(logger) ? Ref::borrow(logger) : default_logger(st);
    setattr(self, st.logger, chosen.get());
    return none();
}

// ---- trigger_reboot ------------------------------------------------------------------

constexpr auto kTriggerReboot =
    sig("ComfyUIManager.trigger_reboot", "($self)",
        "Ask the server's manager to restart. Tries, each only after a 404 or 405\n"
        "from the one before: GET reboot_api (manager custom node up to 3.39), POST\n"
        "reboot_api (custom node 3.40 on), POST and then GET base_url +\n"
        "'/api/v2/manager/reboot' (pip manager 4.2 on, 4.0-4.1). No redirect is followed.\n"
        "Returns True when the restart was accepted (a 2xx answer, or a connection\n"
        "the server dropped without answering); False when it was refused (403 or\n"
        "another error status, 404/405 on every route, or a redirect; logged at\n"
        "ERROR); None when its delivery is unknown (a gateway's 502, 503 or 504, or a\n"
        "failed request). Request errors are logged at DEBUG, never raised.");

enum class Reboot { Accepted, Refused, Redirected, Gateway, Failed };

Ref reboot_result(Reboot outcome) {
    if (outcome == Reboot::Gateway || outcome == Reboot::Failed) return none();
    return new_bool(outcome == Reboot::Accepted);
}

// The restart routes in the order tried: the manager custom node's up to
// 3.39 (GET reboot_api) and from 3.40 (POST reboot_api), then the pip
// manager's under the same base URL, by POST (4.2 on) and by GET (4.0-4.1).
struct Route {
    bool post;
    bool pip;
};
constexpr Route kRebootRoutes[] = {{false, false}, {true, false}, {true, true}, {false, true}};

Ref route_url(State& st, PyObject* self, const Route& route) {
    if (!route.pip) return getattr(self, st.reboot_api);
    Ref base_url = getattr(self, st.base_url);
    return check(PyNumber_Add(base_url.get(), st.newer_reboot_path));
}

// What an answer to a restart request means. 404 and 405 say the server has
// no such route (or not for this method), so the next route may be the one
// its manager serves. A gateway's 502, 503 and 504 say the server behind it
// went away, perhaps restarting: delivery unknown, not a refusal.
Reboot meaning_of(PyObject* status) {
    long code = status_value(status);
    if (code >= 200 && code < 300) return Reboot::Accepted;
    if (code >= 300 && code < 400) return Reboot::Redirected;
    if (code == 502 || code == 503 || code == 504) return Reboot::Gateway;
    return Reboot::Refused;
}

bool no_such_route(PyObject* status) {
    long code = status_value(status);
    return code == 404 || code == 405;
}

// The status a refusal names: a 404 (no such path) says more than a 405,
// which ComfyUI's static route gives every POST; a later one of the same
// kind replaces an earlier one.
bool more_telling(PyObject* status, PyObject* named) {
    return !named || status_value(status) == 404 || status_value(named) == 405;
}

// The except clauses of a restart request, in their order: connection
// errors first (a dropped connection is the expected answer), then any other
// Exception; anything else passes through. `url` is the URL that was called.
Reboot log_reboot_failure(State& st, PyObject* self, CaughtError& err, PyObject* url) {
    Ref connection_error = connection_error_class(st);
    if (err.matches(connection_error.get())) {
        Ref text = err.text();
        if (check_bool(PySequence_Contains(text.get(), st.remote_closed))) {
            log_line(st, self, st.debug, st.msg_reboot_dropped, {url});
            return Reboot::Accepted;
        }
        log_line(st, self, st.debug, st.msg_reboot_conn_error, {text.get(), url});
    } else if (err.matches(PyExc_Exception)) {
        Ref text = err.text();
        log_line(st, self, st.debug, st.msg_reboot_error, {text.get(), url});
    } else {
        err.raise_again();  // KeyboardInterrupt, SystemExit and the like pass through
    }
    return Reboot::Failed;
}

// The line that ends a restart request whose outcome is known from its
// answer; written outside the guarded block, as the handlers' lines are: a
// failing logger must not turn a known outcome into an unknown one.
void log_outcome(State& st, PyObject* self, Reboot outcome, const Reply& reply, PyObject* url) {
    if (outcome == Reboot::Refused)
        log_line(st, self, st.error, st.msg_reboot_refused, {reply.status.get(), url});
    else if (outcome == Reboot::Redirected)
        log_line(st, self, st.error, st.msg_reboot_redirected, {reply.status.get(), reply.location.get(), url});
    else if (outcome == Reboot::Gateway)
        log_line(st, self, st.debug, st.msg_reboot_gateway, {reply.status.get(), url});
}

Reboot trigger_reboot_of(State& st, PyObject* self) {
    Ref url;                 // the URL of the request being sent
    Reply named;             // the answer a refusal names
    Ref named_url;           // and where it came from
    Reboot outcome = Reboot::Refused;
    auto err = catch_error([&] {
        for (const Route& route : kRebootRoutes) {
            url = route_url(st, self, route);
            Ref send = route.post ? requests_post(st) : requests_get(st);
            Reply reply;
            if (!send_bounded(st, self, send.get(), url.get(), reply)) return false;
            log_line(st, self, st.debug, st.msg_reboot_called, {url.get()});
            bool last_word = !no_such_route(reply.status.get());
            if (last_word || more_telling(reply.status.get(), named.status.get())) {
                named = std::move(reply);
                named_url = url.copy();
            }
            if (last_word) {
                outcome = meaning_of(named.status.get());
                return true;
            }
        }
        return true;
    });
    if (err) return err->handle([&] { return log_reboot_failure(st, self, *err, url.get()); });
    log_outcome(st, self, outcome, named, named_url.get());
    return outcome;
}

Ref trigger_reboot(State& st, PyObject* self, Args<0>&) { return reboot_result(trigger_reboot_of(st, self)); }

// ---- wait_service_ready ----------------------------------------------------------------

constexpr auto kWaitServiceReady = sig("ComfyUIManager.wait_service_ready", "($self)",
                                       "Poll the statistics interface every poll_interval seconds until it\n"
                                       "answers 200 (True) or max_wait seconds have passed (False).");

// One poll: `ready` becomes true when the server answered 200. Returns
// false with the error set when the request failed.
bool poll_once(State& st, PyObject* self, bool& ready) {
    Ref get = requests_get(st);
    Ref url = getattr(self, st.stats_api);
    Reply reply;
    if (!send_bounded(st, self, get.get(), url.get(), reply)) return false;
    if (py_compare(reply.status.get(), st.ok_status, Py_EQ)) {
        log_line(st, self, st.debug, st.msg_poll_ready, {});
        ready = true;
        return true;
    }
    log_line(st, self, st.debug, st.msg_poll_status, {reply.status.get()});
    return true;
}

// A failed poll goes to standard output: the server is not up yet.
void report_poll_failure(State& st, PyObject* self, CaughtError& err) {
    Ref connection_error = connection_error_class(st);
    if (err.matches(connection_error.get())) {
        Ref flag = formatted(st, getattr(self, st.flag).get());
        print_line(st, concat({flag.get(), st.line_conn_refused}).get());
    } else if (err.matches(PyExc_Exception)) {
        Ref flag = formatted(st, getattr(self, st.flag).get());
        Ref text = masked(st, self, formatted(st, err.value()).get());
        print_line(st, concat({flag.get(), st.line_request_error, text.get()}).get());
    } else {
        err.raise_again();
    }
}

// time.time() - start_time < self.max_wait, with a fresh clock reading.
bool before_deadline(State& st, PyObject* self, PyObject* start_time) {
    Ref now = clock_now(st);
    Ref elapsed = check(PyNumber_Subtract(now.get(), start_time));
    Ref max_wait = getattr(self, st.max_wait);
    return py_compare(elapsed.get(), max_wait.get(), Py_LT);
}

void pause(State& st, PyObject* self) {
    Ref sleep = getattr(global(st, st.time).get(), st.sleep);
    Ref interval = getattr(self, st.poll_interval);
    call(sleep.get(), interval.get());
}

bool wait_service_ready_of(State& st, PyObject* self) {
    Ref start_time = clock_now(st);
    {
        Ref url = getattr(self, st.stats_api), max_wait = getattr(self, st.max_wait);
        log_line(st, self, st.debug, st.msg_poll_start, {url.get(), max_wait.get()});
    }
    while (before_deadline(st, self, start_time.get())) {
        bool ready = false;
        auto err = catch_error([&] { return poll_once(st, self, ready); });
        if (ready) return true;
        if (err) err->handle([&] { report_poll_failure(st, self, *err); });
        pause(st, self);
    }
    Ref max_wait = getattr(self, st.max_wait);
    log_line(st, self, st.error, st.msg_poll_timeout, {max_wait.get()});
    return false;
}

Ref wait_service_ready(State& st, PyObject* self, Args<0>&) { return new_bool(wait_service_ready_of(st, self)); }

// ---- run_reboot_and_wait ---------------------------------------------------------------------

constexpr auto kRunRebootAndWait = sig("ComfyUIManager.run_reboot_and_wait", "($self)",
                                       "Restart the server and wait for it: trigger_reboot, then\n"
                                       "wait_service_ready, whose result is returned. When trigger_reboot\n"
                                       "returns False (the restart was refused) returns False at once.");

// self.<name>() called through the instance, so a subclass override runs;
// our own method is run directly.
Ref call_own(State& st, PyObject* self, PyObject* name, PyMethodDef* def, Ref (*own)(State&, PyObject*)) {
    Ref method = getattr(self, name);
    if (is_own_method(method.get(), def, self)) return own(st, self);
    return call(method.get());
}

Ref run_reboot_and_wait(State& st, PyObject* self, Args<0>&) {
    Ref rebooted = call_own(st, self, st.trigger_reboot, st.trigger_def,
                            [](State& s, PyObject* me) { return reboot_result(trigger_reboot_of(s, me)); });
    // A refused restart left the server running as it was: polling it would
    // report its old self as restarted.
    if (rebooted.get() == Py_False) return rebooted;
    Ref ready = call_own(st, self, st.wait_service_ready, st.wait_def,
                         [](State& s, PyObject* me) { return new_bool(wait_service_ready_of(s, me)); });
    if (truth(ready.get()))
        log_line(st, self, st.debug, st.msg_flow_ready, {});
    else
        log_line(st, self, st.error, st.msg_flow_timeout, {});
    return ready;
}

// ---- module ------------------------------------------------------------------------------------

// The parts of the bounded transport, made once.
void build_transport(PyObject* module, State& st) {
    for (auto [slot, text] : {
             std::pair{&st.Session, "Session"}, {&st.request, "request"}, {&st.adapters, "adapters"},
             {&st.values, "values"}, {&st.poolmanager, "poolmanager"},
             {&st.pool_classes_by_scheme, "pool_classes_by_scheme"}, {&st.set, "set"}, {&st.reset, "reset"},
             {&st.sock_attr, "_sock"}, {&st.deadline_attr, "_deadline"}, {&st.file_attr, "_file"}, {&st.settimeout, "settimeout"},
             {&st.recv_into, "recv_into"}, {&st.fp, "fp"}, {&st.raw, "raw"}, {&st.read, "read"},
             {&st.decode_content, "decode_content"}, {&st.GET, "GET"}, {&st.POST, "POST"}})
        *slot = st.name(text);
    Ref requests = import("requests");
    st.own_get = st.keep(getattr(requests.get(), st.get));
    st.own_post = st.keep(getattr(requests.get(), st.post));
    st.BufferedReader = st.keep(import_attr("io", "BufferedReader"));
    st.HTTPResponse = st.keep(import_attr("http.client", "HTTPResponse"));
    Ref context_var = import_attr("contextvars", "ContextVar");
    Ref var_name = new_text("vantry.comfyui.revivo request deadline");
    st.deadline_var = st.keep(call(context_var.get(), var_name.get()));

    st.RawIOBase = st.keep(import_attr("io", "RawIOBase"));
    st.DeadlineReader = ClassBuilder(st, "_DeadlineReader",
                                     "The raw stream of a response of this module: reads end at the request's deadline.",
                                     st.RawIOBase)
                            .create()
                            .method(method_def<State, kReaderInit, reader_init>())
                            .method(method_def<State, kReaderClose, reader_close>())
                            .method(method_def<State, kReaderReadable, reader_readable>())
                            .method(method_def<State, kReaderReadinto, reader_readinto>())
                            .finish();
    PyMethodDef* response_def = function_def<State, kDeadlineResponse, deadline_response>();
    add_function(module, response_def);
    add_function(module, function_def<State, kFetch, fetch>());
    Ref response_class = getattr(module, response_def->ml_name);

    // Connection and pool classes that differ from urllib3's by the response class only.
    Ref modname = check(PyModule_GetNameObject(module));
    auto subclass = [&](const char* name, PyObject* base, const char* attr, PyObject* value) {
        Ref ns = new_dict();
        dict_set(ns.get(), "__module__", modname.get());
        dict_set(ns.get(), attr, value);
        Ref bases = tuple_of({base});
        Ref type_name = new_text(name);
        return call(reinterpret_cast<PyObject*>(&PyType_Type), type_name.get(), bases.get(), ns.get());
    };
    st.pool_classes = st.keep(new_dict());
    for (auto [scheme, conn, pool] : {std::tuple{"http", "HTTPConnection", "HTTPConnectionPool"},
                                      {"https", "HTTPSConnection", "HTTPSConnectionPool"}}) {
        Ref conn_base = import_attr("urllib3.connection", conn);
        Ref pool_base = import_attr("urllib3.connectionpool", pool);
        Ref conn_class = subclass(conn, conn_base.get(), "response_class", response_class.get());
        Ref pool_class = subclass(pool, pool_base.get(), "ConnectionCls", conn_class.get());
        dict_set(st.pool_classes, scheme, pool_class.get());
    }
}

void exec(PyObject* module, State& st) {
    st.globals = PyModule_GetDict(module);
    add_object(module, "requests", import("requests").get());
    add_object(module, "time", import("time").get());
    add_object(module, "logging", import("logging").get());

    for (auto [slot, text] : {
             std::pair{&st.requests, "requests"}, {&st.time, "time"}, {&st.logging, "logging"}, {&st.get, "get"},
             {&st.exceptions, "exceptions"}, {&st.ConnectionError, "ConnectionError"}, {&st.sleep, "sleep"},
             {&st.getLogger, "getLogger"}, {&st.base_url, "base_url"}, {&st.reboot_api, "reboot_api"},
             {&st.stats_api, "stats_api"}, {&st.timeout, "timeout"}, {&st.max_wait, "max_wait"},
             {&st.poll_interval, "poll_interval"}, {&st.flag, "flag"}, {&st.logger, "logger"},
             {&st.trigger_reboot, "trigger_reboot"}, {&st.wait_service_ready, "wait_service_ready"},
             {&st.debug, "debug"}, {&st.error, "error"}, {&st.status_code, "status_code"}, {&st.write, "write"},
             {&st.rstrip, "rstrip"}, {&st.slash, "/"}, {&st.empty, ""}, {&st.newline, "\n"},
             {&st.post, "post"}, {&st.stream, "stream"}, {&st.allow_redirects, "allow_redirects"},
             {&st.close, "close"}, {&st.headers, "headers"}, {&st.location, "Location"}, {&st.at, "@"},
             {&st.scheme_end, "://"}, {&st.masked_userinfo, "***@"}})
        *slot = st.name(text);

    for (auto [slot, text] : {
             std::pair{&st.default_base_url, kDefaultBaseUrl}, {&st.module_name, kModuleName},
             {&st.reboot_path, "/api/manager/reboot"}, {&st.newer_reboot_path, "/api/v2/manager/reboot"},
             {&st.stats_path, "/api/system_stats"},
             {&st.flag_head, "comfyui服务重启 ["}, {&st.flag_tail, "]"},
             {&st.remote_closed, "Remote end closed connection"},
             {&st.msg_reboot_called, "%s 调用重启接口 url=%s"},
             {&st.msg_reboot_dropped, "%s 服务接收重启指令，主动断开连接，开始等待恢复 url=%s"},
             {&st.msg_reboot_conn_error, "%s 连接异常：%s url=%s"},
             {&st.msg_reboot_error, "%s 发起重启请求异常: %s url=%s"},
             {&st.msg_reboot_refused, "%s 重启请求被拒绝，状态码 %s url=%s"},
             {&st.msg_reboot_gateway, "%s 重启指令送达未知（网关状态码 %s），继续等待恢复 url=%s"},
             {&st.msg_reboot_redirected, "%s 重启请求被重定向，状态码 %s 指向 %s，未跟随 url=%s"},
             {&st.msg_poll_start, "%s 开始轮询 %s，最长等待 %ss"},
             {&st.msg_poll_ready, "%s 服务已恢复正常，状态码200"},
             {&st.msg_poll_status, "%s 接口返回异常状态码 %s，继续等待..."},
             {&st.msg_poll_timeout, "%s 超时 %ss，服务未恢复"},
             {&st.line_conn_refused, " 服务未启动/连接拒绝，等待中..."},
             {&st.line_request_error, " 请求异常: "},
             {&st.msg_flow_ready, "%s 重启完成，服务正常可用"},
             {&st.msg_flow_timeout, "%s 重启后超时未恢复"}})
        *slot = st.keep(new_text(text));
    st.ok_status = st.keep(new_int(200));

    build_transport(module, st);

    st.trigger_def = method_def<State, kTriggerReboot, trigger_reboot>();
    st.wait_def = method_def<State, kWaitServiceReady, wait_service_ready>();
    ClassBuilder(st, "ComfyUIManager",
                 "ComfyUI service management tool.\n\n"
                 "trigger_reboot calls the server's reboot interface to start a restart;\n"
                 "wait_service_ready polls its system-statistics interface until the service is back;\n"
                 "run_reboot_and_wait runs the whole flow, restart and wait, in one call.")
        .create()
        .method(method_def<State, kInit, init>())
        .method(st.trigger_def)
        .method(st.wait_def)
        .method(method_def<State, kRunRebootAndWait, run_reboot_and_wait>())
        .finish();
}

}  // namespace

PyMODINIT_FUNC PyInit_revivo() {
    return Module<State, exec>::init(kModuleName, "Restart a ComfyUI server and wait until it answers again.");
}
