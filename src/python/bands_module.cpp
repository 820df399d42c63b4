// The private module tresvale_resize._bands: a resize planned once for the
// full image sizes, then computed band by band of output rows from just the
// input rows each band needs, for uint8, uint16 and float32 samples.
//
//   dpid_plan(shape, h, w, l) / cubic_plan(shape, h, w) -> plan
//   input_rows(plan, r0, r1) -> (first, end)
//   resize_rows(plan, band, first, r0, r1, out=None) -> output rows r0 .. r1 - 1
//
// Integer samples are converted to float32 inside (core/sample_conversion.hpp)
// and the results to the band's type, or to `out` ("uint8", "uint16" or
// "float32"); any split into bands gives the bytes of the whole-image function
// on the converted image.

#include <atomic>
#include <memory>
#include <string>

#include "core/buffer.hpp"
#include "core/cpu_features.hpp"
#include "core/sample_conversion.hpp"
#include "cubic/matlab_cubic_core.hpp"
#include "dpid/dpid.hpp"
#include "python/arguments.hpp"
#include "python/array_exchange.hpp"
#include "python/python_error.hpp"

namespace tresvale {

namespace {

// Planning and computing are separate calls tied together by a capsule. The plan entry points
// check the sizes, build a BandPlan with the interpreter lock released, and hand it to Python
// inside a capsule with this name; input_rows and resize_rows take the capsule back and reach the
// plan through get_plan. A caller asks input_rows which input rows an output band needs, loads at
// least those, and passes them to resize_rows with the full-image index of the first one.
// resize_rows checks the band against the plan, creates the NumPy result, computes with the lock
// released, and returns the array. Errors travel as Status or Result values up to entry_guard,
// which wraps each entry point.
constexpr const char* plan_capsule_name = "tresvale_resize._bands.plan";

// One planned resize: the full sizes and the plan of its method.
struct BandPlan {
    // H, W and C describe the full input image, not a band, and h and w the full output. C is 1
    // for a rank-2 image.
    std::uint64_t H = 0, W = 0, C = 0;
    std::size_t rank = 2;
    std::uint64_t h = 0, w = 0;
    // make_plan sets exactly one of these two. The methods below test dpid and otherwise
    // dereference cubic without a check, so a BandPlan can be used only after one of them is set.
    std::unique_ptr<DpidPlan> dpid;
    std::unique_ptr<CubicPlan> cubic;

    // A rank-3 result has three channels whatever C is: a cubic plan with C = 1 and a dpid plan
    // with C = 4 both give h x w x 3. This must agree with the shape that resize_rows passes to
    // ResultArray::create.
    unsigned out_channels() const noexcept { return rank == 3 ? 3 : 1; }
    // Channels of the input that the computation reads (dpid: the first three;
    // a private copy holds just those).
    std::uint64_t used_channels() const noexcept { return rank == 2 ? 1 : (dpid ? 3 : C); }
    // Both ranges are half-open and count rows of the full images, not rows within a band.
    RowRange input_rows(std::uint64_t r0, std::uint64_t r1) const {
        return dpid ? dpid->input_rows(r0, r1) : cubic->input_rows(r0, r1);
    }
    // Row 0 of `band` is row `first` of the full input, which is how the plan places the band.
    // `out` receives only rows r0 to r1 - 1, so it needs (r1 - r0) * w * out_channels() floats.
    void run(const InputView& band, std::uint64_t first, std::uint64_t r0, std::uint64_t r1, float* out) const {
        if (dpid) dpid->run(band, first, r0, r1, out);
        else cubic->run(band, first, r0, r1, out);
    }
};

// Runs when the last reference to the capsule goes, so a plan lives as long as Python holds it.
// The name must be the one given to PyCapsule_New; with another one PyCapsule_GetPointer returns
// null and the plan would not be freed.
void destroy_plan(PyObject* capsule) {
    delete static_cast<BandPlan*>(PyCapsule_GetPointer(capsule, plan_capsule_name));
}

// Callers that return a Result of another type cannot return this Status as it is, so they move
// the PyError out of it with `.error()`.
Status value_error(const std::string& message) { return PyError::described(PyExc_ValueError, message); }

// (H, W) or (H, W, C) with H, W >= 1; C >= 3 for dpid, 1 or 3 for cubic.
Status read_shape(PyObject* object, bool dpid, BandPlan& plan) {
    // Tuple subclasses pass, but lists and other sequences are a TypeError. Item access below
    // relies on this check, as the PyTuple_GET_ITEM macro does none of its own.
    if (!PyTuple_Check(object) || (PyTuple_GET_SIZE(object) != 2 && PyTuple_GET_SIZE(object) != 3))
        return PyError::described(PyExc_TypeError, "shape must be a tuple (H, W) or (H, W, C)");
    const Py_ssize_t n = PyTuple_GET_SIZE(object);
    std::uint64_t dims[3] = {0, 0, 0};
    for (Py_ssize_t k = 0; k < n; ++k) {
        Result<std::uint64_t> d = extract_size(PyTuple_GET_ITEM(object, k));
        if (!d.ok()) return wrap_argument_error("shape", std::move(d.error()));
        dims[k] = d.value();
    }
    // The fields are filled before the checks, so a failure leaves `plan` partly set; make_plan
    // then discards it. For example (480, 640) gives rank 2 and C = 1, while (480, 640, 4) gives
    // rank 3 and passes for dpid but not for cubic.
    plan.rank = static_cast<std::size_t>(n);
    plan.H = dims[0];
    plan.W = dims[1];
    plan.C = n == 3 ? dims[2] : 1;
    if (plan.H == 0 || plan.W == 0) return value_error("the image must have at least one row and one column");
    if (n == 3 && dpid && plan.C < 3) return value_error("dpid needs at least three channels on a rank-3 image");
    if (n == 3 && !dpid && plan.C != 1 && plan.C != 3)
        return value_error("cubic needs one or three channels on a rank-3 image");
    return Unit{};
}

// A null `l_arg` selects cubic. That is unambiguous because `l` is a required parameter of
// dpid_plan, so its slot is set once binding succeeds; a Python None is not null and still goes
// down the dpid path, to extract_f32.
Result<PyObject*> make_plan(PyObject* shape, PyObject* h_arg, PyObject* w_arg, PyObject* l_arg) {
    const bool dpid = l_arg != nullptr;
    auto plan = std::make_unique<BandPlan>();
    if (Status s = read_shape(shape, dpid, *plan); !s.ok()) return std::move(s.error());
    Result<std::uint64_t> h = extract_size(h_arg);
    if (!h.ok()) return wrap_argument_error("h", std::move(h.error()));
    Result<std::uint64_t> w = extract_size(w_arg);
    if (!w.ok()) return wrap_argument_error("w", std::move(w.error()));
    if (h.value() == 0 || w.value() == 0) return std::move(value_error("h and w must be at least 1").error());
    plan->h = h.value();
    plan->w = w.value();
    float l = 0.0f;
    if (dpid) {
        Result<float> lv = extract_f32(l_arg);
        if (!lv.ok()) return wrap_argument_error("l", std::move(lv.error()));
        l = lv.value();
    }
    {
        // Every argument is a plain C++ number by now, so no Python object is touched while the
        // lock is released. The block has to end before PyCapsule_New, which needs the lock.
        GilReleaseScope released;
        if (dpid) plan->dpid = std::make_unique<DpidPlan>(plan->H, plan->W, plan->C, plan->rank == 2, plan->h,
                                                          plan->w, l);
        else plan->cubic = std::make_unique<CubicPlan>(plan->H, plan->W, plan->C, plan->rank == 3, plan->h,
                                                        plan->w);
    }
    // The unique_ptr still owns the plan during this call, so a failed capsule frees it on return.
    // Releasing it earlier would leak it on that path.
    PyObject* capsule = PyCapsule_New(plan.get(), plan_capsule_name, destroy_plan);
    if (capsule == nullptr) return PyError::fetch();
    plan.release();  // the capsule's destructor frees it from here on
    return capsule;
}

Result<const BandPlan*> get_plan(PyObject* object) {
    // This checks the type, the name and that the pointer is not null, so the PyCapsule_GetPointer
    // below cannot fail. Without the name check, a capsule of another module would be read as a
    // BandPlan.
    if (!PyCapsule_IsValid(object, plan_capsule_name))
        return PyError::described(PyExc_TypeError, "argument 'plan': not a plan of this module");
    // The pointer is borrowed from the capsule and is valid only while the caller's argument keeps
    // the capsule alive.
    return static_cast<const BandPlan*>(PyCapsule_GetPointer(object, plan_capsule_name));
}

// Output rows [r0, r1) with r0 < r1 <= h.
Status read_rows(const BandPlan& plan, PyObject* a, PyObject* b, std::uint64_t& r0, std::uint64_t& r1) {
    Result<std::uint64_t> v0 = extract_size(a);
    if (!v0.ok()) return wrap_argument_error("r0", std::move(v0.error()));
    Result<std::uint64_t> v1 = extract_size(b);
    if (!v1.ok()) return wrap_argument_error("r1", std::move(v1.error()));
    r0 = v0.value();
    r1 = v1.value();
    // With h = 100, the band 90 .. 100 is accepted, while 5 .. 5 (empty) and 100 .. 101 (past the
    // end) are refused. Later code relies on r1 - r0 being at least 1.
    if (!(r0 < r1 && r1 <= plan.h))
        return value_error("output rows " + std::to_string(r0) + " .. " + std::to_string(r1) +
                           " are not a non-empty band of the " + std::to_string(plan.h) + " rows");
    return Unit{};
}

// The result's sample type: the band's when `object` is null or None, else
// the one named.
Result<SampleType> read_out_type(PyObject* object, SampleType band) {
    if (object == nullptr || object == Py_None) return band;
    const char* name = PyUnicode_Check(object) ? PyUnicode_AsUTF8(object) : nullptr;
    // PyUnicode_AsUTF8 can fail on a real str, for example one holding a lone surrogate; its own
    // exception is then passed on instead of the ValueError below.
    if (name == nullptr && PyErr_Occurred()) return PyError::fetch();
    const std::string n = name == nullptr ? "" : name;
    if (n == "uint8") return SampleType::u8;
    if (n == "uint16") return SampleType::u16;
    if (n == "float32") return SampleType::f32;
    return std::move(value_error("argument 'out': \"uint8\", \"uint16\", \"float32\" or None").error());
}

// ---- entry points ----------------------------------------------------------------------

constexpr const char* dpid_plan_parameters[] = {"shape", "h", "w", "l"};
constexpr const char* cubic_plan_parameters[] = {"shape", "h", "w"};
constexpr const char* input_rows_parameters[] = {"plan", "r0", "r1"};
constexpr const char* resize_rows_parameters[] = {"plan", "band", "first", "r0", "r1", "out"};
// In each signature the count must equal the length of its name array and the size of the
// BoundCall used with it, because bind_arguments fills that many slots.
constexpr CallSignature dpid_plan_signature{"dpid_plan", dpid_plan_parameters, 4};
constexpr CallSignature cubic_plan_signature{"cubic_plan", cubic_plan_parameters, 3};
constexpr CallSignature input_rows_signature{"input_rows", input_rows_parameters, 3};
// The final 1 makes `out` optional; when it is left out its slot stays null, which read_out_type
// takes as the band's own type.
constexpr CallSignature resize_rows_signature{"resize_rows", resize_rows_parameters, 6, 1};

PyObject* dpid_plan_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_guard([&]() -> Result<PyObject*> {
        BoundCall<4> call;
        if (Status s = bind_arguments(dpid_plan_signature, args, nargs, kwnames, call.slots); !s.ok())
            return std::move(s.error());
        return make_plan(call.slots[0], call.slots[1], call.slots[2], call.slots[3]);
    });
}

PyObject* cubic_plan_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_guard([&]() -> Result<PyObject*> {
        BoundCall<3> call;
        if (Status s = bind_arguments(cubic_plan_signature, args, nargs, kwnames, call.slots); !s.ok())
            return std::move(s.error());
        return make_plan(call.slots[0], call.slots[1], call.slots[2], nullptr);
    });
}

PyObject* input_rows_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_guard([&]() -> Result<PyObject*> {
        BoundCall<3> call;
        if (Status s = bind_arguments(input_rows_signature, args, nargs, kwnames, call.slots); !s.ok())
            return std::move(s.error());
        Result<const BandPlan*> plan = get_plan(call.slots[0]);
        if (!plan.ok()) return std::move(plan.error());
        std::uint64_t r0 = 0, r1 = 0;
        if (Status s = read_rows(*plan.value(), call.slots[1], call.slots[2], r0, r1); !s.ok())
            return std::move(s.error());
        const RowRange need = plan.value()->input_rows(r0, r1);
        // The K format reads an unsigned long long from the variable arguments, where nothing
        // converts the type, hence the casts.
        PyObject* out = Py_BuildValue("(KK)", static_cast<unsigned long long>(need.first),
                                      static_cast<unsigned long long>(need.end));
        if (out == nullptr) return PyError::fetch();
        return out;
    });
}

PyObject* resize_rows_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_guard([&]() -> Result<PyObject*> {
        BoundCall<6> call;
        if (Status s = bind_arguments(resize_rows_signature, args, nargs, kwnames, call.slots); !s.ok())
            return std::move(s.error());
        Result<const BandPlan*> plan_arg = get_plan(call.slots[0]);
        if (!plan_arg.ok()) return std::move(plan_arg.error());
        const BandPlan& plan = *plan_arg.value();
        // The borrow stays registered until this lambda returns, so it covers the computation
        // without the lock. `band` is declared outside that block because its destructor drops a
        // Python reference and needs the lock again.
        Result<SampleBorrow> band = extract_sample_array(call.slots[1]);
        if (!band.ok()) return wrap_argument_error("band", std::move(band.error()));
        Result<std::uint64_t> first = extract_size(call.slots[2]);
        if (!first.ok()) return wrap_argument_error("first", std::move(first.error()));
        std::uint64_t r0 = 0, r1 = 0;
        if (Status s = read_rows(plan, call.slots[3], call.slots[4], r0, r1); !s.ok()) return std::move(s.error());
        const SampleView& v = band.value().view;
        Result<SampleType> out_type = read_out_type(call.slots[5], v.type);
        if (!out_type.ok()) return std::move(out_type.error());

        // The rank is compared first, since shape[2] has a meaning only for rank 3. The row count
        // is left out on purpose: a band may hold any number of rows, and the next check decides
        // whether they suffice. A dpid band must have all C channels, even though only three are
        // read.
        if (v.rank != plan.rank || v.shape[1] != plan.W || (plan.rank == 3 && v.shape[2] != plan.C))
            return std::move(value_error("the band's shape does not match the planned image").error());
        const RowRange need = plan.input_rows(r0, r1);
        const std::uint64_t held_end = first.value() + v.shape[0];
        // A band with first = 10 and 20 rows holds 10 .. 30: a need of 12 .. 28 passes, 12 .. 31
        // does not. The last test catches a wrapped sum: first = 2^64 - 5 with 20 rows gives
        // held_end = 15, which is less than 20.
        if (need.first < need.end && (need.first < first.value() || need.end > held_end || held_end < v.shape[0]))
            return std::move(value_error("output rows " + std::to_string(r0) + " .. " + std::to_string(r1) +
                                         " need input rows " + std::to_string(need.first) + " .. " +
                                         std::to_string(need.end) + ", the band holds rows " +
                                         std::to_string(first.value()) + " .. " + std::to_string(held_end))
                                 .error());

        const std::uint64_t shape[3] = {r1 - r0, plan.w, 3};
        // Creating the array calls NumPy, so it happens before the lock is released. The band has
        // at least one row and w is at least 1, so the result is not empty and its memory exists
        // from here on. For rank 2 the third entry of `shape` is ignored.
        ResultArray result = ResultArray::create(shape, plan.rank, out_type.value());
        {
            // Nothing in this block may call the Python API or change a reference count; it works
            // only on raw pointers, plain numbers and C++ buffers.
            GilReleaseScope released;
            // The rows the band needs, as float32: the caller's own memory when
            // it holds aligned float32 elements, else a private converted copy.
            const std::uint64_t C = plan.used_channels();
            const std::uint64_t rows = need.end - need.first;
            // The direct path reads through a float pointer and counts strides in whole floats, so
            // the address and every byte stride must be multiples of 4. A stride of 6 bytes, for
            // instance, forces the copy.
            bool direct = v.type == SampleType::f32 && reinterpret_cast<std::uintptr_t>(v.data) % sizeof(float) == 0;
            for (std::size_t k = 0; k < v.rank; ++k) direct = direct && v.byte_strides[k] % 4 == 0;
            Buffer<float> converted;
            InputView in;
            in.rank = plan.rank;
            in.shape[0] = rows;
            in.shape[1] = plan.W;
            if (direct) {
                // Steps from the band's first row to the first needed one. With first = 100,
                // need.first = 104 and a row stride of 4800 bytes, that is 4 * 1200 = 4800 floats.
                // The signed cast keeps the product right for negative strides.
                in.data = reinterpret_cast<const float*>(v.data) +
                          static_cast<std::int64_t>(need.first - first.value()) * (v.byte_strides[0] / 4);
                for (std::size_t k = 0; k < v.rank; ++k) in.strides[k] = v.byte_strides[k] / 4;
                if (plan.rank == 3) in.shape[2] = plan.C;
            } else {
                // Only the needed rows and used channels are converted, packed without gaps. A
                // dpid band with W = 4000 and C = 4 keeps three channels, giving strides of 12000,
                // 3 and 1 floats.
                converted = Buffer<float>::uninitialized(checked_mul(checked_mul(rows, plan.W), C));
                samples_to_float(v, need.first - first.value(), rows, C, converted.data());
                in.data = converted.data();
                in.strides[0] = static_cast<std::int64_t>(plan.W * C);
                in.strides[1] = static_cast<std::int64_t>(C);
                if (plan.rank == 3) {
                    in.shape[2] = C;
                    in.strides[2] = 1;
                }
            }
            // Ten rows at w = 640 of rank 3 make 10 * 640 * 3 = 19200 elements. The product needs
            // no check here, as ResultArray::create has already put the same shape through
            // checked_float_bytes.
            const std::uint64_t n = (r1 - r0) * plan.w * plan.out_channels();
            // The plans write only floats. A float32 result is therefore computed straight into
            // the NumPy array, while integer results go through a float buffer first;
            // target().data is null for them, so the conversion writes to data().
            if (out_type.value() == SampleType::f32) {
                plan.run(in, need.first, r0, r1, result.target().data);
            } else {
                Buffer<float> out = Buffer<float>::uninitialized(n);
                plan.run(in, need.first, r0, r1, out.data());
                float_to_samples(out.data(), n, out_type.value(), result.data());
            }
        }
        return result.finish();
    });
}

// ---- module ------------------------------------------------------------------------------

template <class F>
constexpr PyCFunction fast(F f) {
    // The cast goes through `void (*)()`, the function type that GCC exempts from its warning
    // about mismatched function casts. The interpreter calls the function by its METH_ flags, so
    // those in the table must match the real signature.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The first line of each docstring, ended by the `--` line, is where CPython takes the text
// signature that inspect and help show. Keep it in step with the parameter arrays above. The null
// entry ends the table.
PyMethodDef methods[] = {
    {"dpid_plan", fast(dpid_plan_entry), METH_FASTCALL | METH_KEYWORDS, "dpid_plan(shape, h, w, l)\n--\n\n"},
    {"cubic_plan", fast(cubic_plan_entry), METH_FASTCALL | METH_KEYWORDS, "cubic_plan(shape, h, w)\n--\n\n"},
    {"input_rows", fast(input_rows_entry), METH_FASTCALL | METH_KEYWORDS, "input_rows(plan, r0, r1)\n--\n\n"},
    {"resize_rows", fast(resize_rows_entry), METH_FASTCALL | METH_KEYWORDS,
     "resize_rows(plan, band, first, r0, r1, out=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 says that the module keeps its state in C++ globals, such as the cached NumPy table and
// borrow registry, and so does not support sub-interpreters.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "tresvale_resize._bands", "Band-by-band resizing of one planned image.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tresvale

// The CPU features are set up first, before the module exists and any of its entry points can be
// called. On success the module's reference passes to the interpreter.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__bands() {
    tresvale::init_cpu_features();
    return tresvale::entry_guard([]() -> tresvale::Result<PyObject*> {
        tresvale::Result<tresvale::PyRef> module =
            tresvale::checked_new(PyModule_Create2(&tresvale::module_definition, 1013));
        if (!module.ok()) return std::move(module.error());
        return module.value().release();
    });
}
