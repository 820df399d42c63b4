// The module object and the two functions' entry points: argument binding,
// conversion, and the hand-off to the computations with the lock released.

#include <atomic>
#include <optional>
#include <string>

#include "python/arguments.hpp"
#include "python/array_exchange.hpp"
#include "core/cpu_features.hpp"
#include "dpid/dpid.hpp"
#include "cubic/matlab_cubic_core.hpp"
#include "python/python_error.hpp"

namespace tresvale {

namespace {

// ---- signatures -------------------------------------------------------------------

constexpr const char* dpid_parameters[] = {"input", "h", "w", "l"};
constexpr const char* cubic_parameters[] = {"input", "h", "w"};
// The count must match both the length of the name array and the size of the BoundCall in the
// entry point: 4 slots for dpid_resize, 3 for cubic_resize.
constexpr CallSignature dpid_signature{"dpid_resize", dpid_parameters, 4};
constexpr CallSignature cubic_signature{"cubic_resize", cubic_parameters, 3};

// ---- entry points ----------------------------------------------------------------------

// The arguments both functions begin with, bound and converted in order:
// `input`, then `h` and `w`. The slots of the remaining parameters stay in `call`.
struct ResizeArguments {
    // Optional so that the struct can exist before `input` has been converted; it is filled on
    // every successful return, which is why the entry points dereference it without a check.
    std::optional<InputBorrow> input;
    std::uint64_t h = 0, w = 0;
};

// Conversion stops at the first failure, so the order decides which argument an error names: if
// `h` and `w` are both unusable, the error is about `h`. N varies because both signatures put
// `input`, `h` and `w` in slots 0 to 2.
template <std::size_t N>
Result<ResizeArguments> bind_resize_arguments(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames, BoundCall<N>& call) {
    // A binding error concerns the call as a whole, so it is passed on without the argument name
    // that wrap_argument_error is given below.
    if (Status s = bind_arguments(sig, args, nargs, kwnames, call.slots); !s.ok()) return std::move(s.error());
    ResizeArguments out;
    Result<InputBorrow> input = extract_input_array(call.slots[0]);
    if (!input.ok()) return wrap_argument_error("input", std::move(input.error()));
    out.input.emplace(std::move(input.value()));
    Result<std::uint64_t> h = extract_size(call.slots[1]);
    if (!h.ok()) return wrap_argument_error("h", std::move(h.error()));
    Result<std::uint64_t> w = extract_size(call.slots[2]);
    if (!w.ok()) return wrap_argument_error("w", std::move(w.error()));
    out.h = h.value();
    out.w = w.value();
    return out;
}

// Everything runs inside entry_guard, so a failure can simply be returned as an error value; the
// lambda yields either a new object or the error to raise.
PyObject* dpid_resize_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_guard([&]() -> Result<PyObject*> {
        BoundCall<4> call;
        Result<ResizeArguments> a = bind_resize_arguments(dpid_signature, args, nargs, kwnames, call);
        if (!a.ok()) return std::move(a.error());
        // Slot 3 was bound with the others but is converted only here, so a bad `l` is reported
        // only once `input`, `h` and `w` have passed.
        Result<float> l = extract_f32(call.slots[3]);
        if (!l.ok()) return wrap_argument_error("l", std::move(l.error()));
        const std::uint64_t h = a.value().h, w = a.value().w;

        // Made while the lock is still held; the computation then works from this copy, whereas
        // cubic_resize_entry hands over the view itself.
        FloatArray copy = copy_input_view(input_view(*a.value().input));
        const std::uint64_t shape[3] = {h, w, 3};
        // Allocated before the lock is dropped, because creating Python objects requires it. The
        // rank also has to be read here, before `copy` is moved into the computation.
        ResultArray result = ResultArray::create(shape, dpid_result_rank(copy.rank()));
        {
            // The inner block ends the release before finish() runs, so the result is turned into
            // a Python object with the lock held again. No Python API may be used inside the
            // block.
            GilReleaseScope released;
            dpid_resize(std::move(copy), h, w, l.value(), result.target());
        }
        return result.finish();
    });
}

// Follows dpid_resize_entry without the `l` argument and without the copy of the input.
PyObject* cubic_resize_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_guard([&]() -> Result<PyObject*> {
        BoundCall<3> call;
        Result<ResizeArguments> a = bind_resize_arguments(cubic_signature, args, nargs, kwnames, call);
        if (!a.ok()) return std::move(a.error());
        const std::uint64_t h = a.value().h, w = a.value().w;

        // The view is derived from the borrow stored in `a`, so `a` must stay alive until
        // cubic_resize has returned.
        const InputView view = input_view(*a.value().input);
        const std::uint64_t shape[3] = {h, w, 3};
        ResultArray result = ResultArray::create(shape, cubic_result_rank(view.rank));
        {
            GilReleaseScope released;
            cubic_resize(view, h, w, result.target());
        }
        return result.finish();
    });
}

// ---- module ------------------------------------------------------------------------------

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "tresvale", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Function objects refer to their method records for the rest of the process.
PyMethodDef dpid_method = {"dpid_resize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dpid_resize_entry)),
                           METH_FASTCALL | METH_KEYWORDS, "dpid_resize(input, h, w, l)\n--\n\n"};
// The entry takes four parameters and PyCFunction two, hence the cast through a plain function
// pointer; the flags tell CPython the real calling convention. The "--" line after the signature
// lets CPython derive __text_signature__ from the docstring.
PyMethodDef cubic_method = {"cubic_resize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cubic_resize_entry)),
                            METH_FASTCALL | METH_KEYWORDS, "cubic_resize(input, h, w)\n--\n\n"};

// Holds -1 until the first initialisation records its interpreter; it is never reset, even if that
// initialisation fails later.
std::atomic<std::int64_t> interpreter_id{-1};
// An owned reference, kept for the life of the process and set only once the module is fully
// populated.
PyObject* cached_module = nullptr;

// Adds the function under its own __name__, first to the module's `__all__` and then as an
// attribute, creating the list if the module has none.
Status register_function(PyObject* module, PyObject* function) {
    Result<PyRef> name = checked_new(PyObject_GetAttrString(function, "__name__"));
    if (!name.ok()) return std::move(name.error());
    if (!PyUnicode_Check(name.value().get())) return PyError::described(PyExc_TypeError, "__name__ must be a string");
    PyRef all_list;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all != nullptr) {
        // Ownership is taken before the type check, so the early return for a non-list still drops
        // the reference.
        all_list = PyRef::steal(all);
        if (!PyList_Check(all)) return PyError::described(PyExc_TypeError, "`__all__` must be a list");
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // Only a missing attribute means "create the list"; other lookup errors are returned. The
        // pending exception must be cleared before further Python calls are made.
        PyErr_Clear();
        Result<PyRef> fresh = checked_new(PyList_New(0));
        if (!fresh.ok()) return std::move(fresh.error());
        if (PyObject_SetAttrString(module, "__all__", fresh.value().get()) < 0) return PyError::fetch();
        all_list = std::move(fresh.value());
    } else {
        return PyError::fetch();
    }
    if (PyList_Append(all_list.get(), name.value().get()) < 0)
        demand(Status(PyError::fetch()), "could not append __name__ to __all__");
    if (PyObject_SetAttr(module, name.value().get(), function) < 0) return PyError::fetch();
    return Unit{};
}

// A failure on either function ends the loop and leaves the module half filled; the caller then
// discards it.
Status populate_module(PyObject* module) {
    for (PyMethodDef* method : {&dpid_method, &cubic_method}) {
        Result<PyRef> module_name = checked_new(PyModule_GetNameObject(module));
        if (!module_name.ok()) return std::move(module_name.error());
        // The module is passed as the function's self and its name becomes the function's
        // __module__. The class argument is null because the method flags do not include
        // METH_METHOD.
        Result<PyRef> function = checked_new(PyCMethod_New(method, module, module_name.value().get(), nullptr));
        if (!function.ok()) return std::move(function.error());
        if (Status s = register_function(module, function.value().get()); !s.ok()) return s;
    }
    return Unit{};
}

// Repeated initialisation in one interpreter yields the same module object, with a new reference
// each time.
Result<PyObject*> get_or_create_module() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return PyError::fetch();
    std::int64_t expected = -1;
    // With id 0, the first call swaps -1 for 0 and proceeds. A second call fails the swap, which
    // loads 0 into `expected`; that equals id, so it proceeds too. A call from interpreter 1 finds
    // 0, differs, and gets the ImportError.
    if (!interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        return PyError::described(PyExc_ImportError,
                                  "tresvale does not support sub-interpreters: it was already initialised in "
                                  "another interpreter of this process");
    }
    if (cached_module != nullptr) return Py_NewRef(cached_module);
    Result<PyRef> module = checked_new(PyModule_Create2(&module_definition, 1013));
    if (!module.ok()) return std::move(module.error());
    // Populating comes before caching, so a failed attempt leaves nothing behind in cached_module
    // and the next import starts afresh.
    if (Status s = populate_module(module.value().get()); !s.ok()) return std::move(s.error());
    // Checked again because populating runs Python calls, during which another initialisation
    // could have stored its module. The first one stored wins, and this one is released with
    // `module`.
    if (cached_module == nullptr) cached_module = module.value().release();
    return Py_NewRef(cached_module);
}

}  // namespace

}  // namespace tresvale

// CPU feature setup comes first, so it is done before Python can obtain the module and call either
// resize function.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tresvale() {
    tresvale::init_cpu_features();
    return tresvale::entry_guard([]() { return tresvale::get_or_create_module(); });
}
