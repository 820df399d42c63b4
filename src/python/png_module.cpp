// The private module tresvale_resize._png: the native PNG row decoder as three
// functions over a capsule that owns one reader.
//
//   open(fd, max_pixels) -> (reader, width, height, channels, bit_depth, interlaced)
//       takes its own duplicate of `fd`; ValueError with the decoder's message
//   read_into(reader, buffer)  decodes the next rows into a writable C-contiguous
//       buffer of whole rows (a NumPy array of rows x width x channels)
//   close(reader)              frees the decoder at once (the capsule would later)
//
// Decoding runs with the interpreter lock released; a reader used by two
// threads at once refuses the second.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "png/png_row_reader.hpp"
#include "python/python_error.hpp"

namespace tresvale {

namespace {

using png::PngRowReader;

// CPython compares this name whenever the pointer is fetched, so a capsule of another kind is
// refused. A capsule stores the pointer, not a copy, so the string must outlive it.
constexpr const char* capsule_name = "tresvale_resize._png.reader";

// What the capsule points to. It outlives close(), which empties only `reader`, so a closed
// capsule still leads to valid memory.
struct Held {
    // Null once the reader has been closed.
    std::unique_ptr<PngRowReader> reader;
    std::atomic<bool> busy{false};
};

// Runs when the last reference to the capsule goes. Deleting works after close() as well, since
// `reader` is then merely null.
extern "C" void destroy_capsule(PyObject* capsule) {
    delete static_cast<Held*>(PyCapsule_GetPointer(capsule, capsule_name));
}

// Rejects both a foreign object, with CPython's own exception, and a closed reader. The pointer
// returned is still owned by the capsule.
Result<Held*> held_of(PyObject* object) {
    auto* held = static_cast<Held*>(PyCapsule_GetPointer(object, capsule_name));
    if (held == nullptr) return PyError::fetch();
    if (!held->reader) return PyError::described(PyExc_ValueError, "the PNG reader is closed");
    return held;
}

// A claim on a reader for one call, so that no two threads decode at once.
class Claim {
public:
    // exchange returns the previous value: false means the reader was free and is now claimed;
    // true means another call holds it, and the flag stays as it was.
    explicit Claim(Held* held) noexcept : held_(held), ok_(!held->busy.exchange(true)) {}
    // Only a successful claim clears the flag; otherwise a refused call would end the claim of the
    // thread still decoding.
    ~Claim() { if (ok_) held_->busy.store(false); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    Held* held_;
    bool ok_;
};

// Ownership moves from the local unique_ptr to `held` and then to the capsule, so each early
// return after the decoder is opened frees it.
Result<PyObject*> open_reader(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return PyError::described(PyExc_TypeError, "open() takes a descriptor and a pixel limit");
    const long fd = PyLong_AsLong(args[0]);
    // -1 is both a possible value and the error marker, so the pending exception decides. A
    // genuine -1 falls through to the range check.
    if (fd == -1 && PyErr_Occurred()) return PyError::fetch();
    // The upper bound is the largest int. Without it, 4294967296 would narrow to 0 in the cast
    // below and name a different descriptor.
    if (fd < 0 || fd > 0x7fffffff) return PyError::described(PyExc_ValueError, "not a file descriptor");
    const unsigned long long max_pixels = PyLong_AsUnsignedLongLong(args[1]);
    if (max_pixels == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyError::fetch();
    // The caller may close its own descriptor afterwards. The two still share one file offset, so
    // reading or seeking through either moves both.
    const int own = ::dup(static_cast<int>(fd));
    if (own < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return PyError::fetch();
    }
    // Failure text is collected in a plain string, because no Python exception may be created
    // while the lock is released.
    std::string error;
    std::unique_ptr<PngRowReader> reader;
    {
        GilReleaseScope unlocked;
        reader = PngRowReader::open(own, max_pixels, error);
    }
    if (!reader) return PyError::described(PyExc_ValueError, error);
    const png::PngHeader header = reader->header();
    auto held = std::make_unique<Held>();
    held->reader = std::move(reader);
    Result<PyRef> capsule = checked_new(PyCapsule_New(held.get(), capsule_name, destroy_capsule));
    if (!capsule.ok()) return std::move(capsule.error());
    // From here destroy_capsule owns the object. Releasing earlier would leak it if the capsule
    // could not be created; not releasing would free it twice.
    held.release();
    // The "O" items take their own references, so the local capsule reference can be dropped on
    // return. If building the tuple fails, that drop destroys the capsule and the reader with it.
    Result<PyRef> tuple = checked_new(Py_BuildValue("(OIIIIO)", capsule.value().get(), header.width, header.height,
                                                    header.channels, header.bit_depth,
                                                    header.interlaced ? Py_True : Py_False));
    if (!tuple.ok()) return std::move(tuple.error());
    return tuple.value().release();
}

// A buffer view released on every path.
class BufferView {
public:
    BufferView() = default;
    ~BufferView() { if (taken_) PyBuffer_Release(&view_); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    // Refuses read-only objects such as bytes and arrays with gaps between rows. Call it once per
    // object: a second call would overwrite a view that was never released.
    bool take(PyObject* o) {
        taken_ = PyObject_GetBuffer(o, &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) == 0;
        return taken_;
    }
    Py_buffer& get() noexcept { return view_; }

private:
    Py_buffer view_{};
    bool taken_ = false;
};

// The number of rows is not an argument; it follows from the buffer's length and the row size in
// the image header.
Result<PyObject*> read_into(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return PyError::described(PyExc_TypeError, "read_into() takes a reader and a buffer");
    Result<Held*> held = held_of(args[0]);
    if (!held.ok()) return std::move(held.error());
    // Holding the view keeps the exporter from moving or resizing its memory while rows are
    // written with the lock released.
    BufferView buffer;
    if (!buffer.take(args[1])) return PyError::fetch();
    PngRowReader& reader = *held.value()->reader;
    const std::size_t row_bytes = reader.header().row_bytes;
    const auto length = static_cast<std::size_t>(buffer.get().len);
    // With 300 bytes per row, a 900-byte buffer asks for 3 rows and a 1000-byte one is refused.
    // The zero test comes first to keep the remainder from dividing by zero.
    if (row_bytes == 0 || length % row_bytes != 0)
        return PyError::described(PyExc_ValueError, "the buffer does not hold whole rows");
    const std::size_t rows = length / row_bytes;
    if (rows > reader.header().height - reader.next_row())
        return PyError::described(PyExc_ValueError, "rows beyond the end of the image");
    Claim claim(held.value());
    // A busy reader raises at once instead of waiting, so the thread never blocks here with the
    // interpreter lock held.
    if (!claim.ok()) return PyError::described(PyExc_RuntimeError, "the PNG reader is in use by another thread");
    std::string error;
    bool ok;
    {
        GilReleaseScope unlocked;
        ok = reader.read_rows(static_cast<std::uint8_t*>(buffer.get().buf), static_cast<std::uint32_t>(rows), error);
    }
    if (!ok) return PyError::described(PyExc_ValueError, error);
    Py_RETURN_NONE;
}

// Fetches the pointer directly instead of through held_of, so closing an already closed reader
// succeeds and does nothing.
Result<PyObject*> close_reader(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 1) return PyError::described(PyExc_TypeError, "close() takes a reader");
    auto* held = static_cast<Held*>(PyCapsule_GetPointer(args[0], capsule_name));
    if (held == nullptr) return PyError::fetch();
    // Without the claim, closing could free the decoder while another thread is inside read_rows
    // with the lock released.
    Claim claim(held);
    if (!claim.ok()) return PyError::described(PyExc_RuntimeError, "the PNG reader is in use by another thread");
    // Only the decoder goes; the Held must remain, because the claim's destructor still writes its
    // flag and the capsule still points to it.
    held->reader.reset();
    Py_RETURN_NONE;
}

// Each entry point passes its arguments on inside entry_guard, so that failures do not cross the C
// boundary as C++ exceptions.
extern "C" PyObject* open_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return entry_guard([&] { return open_reader(args, nargs); });
}
extern "C" PyObject* read_into_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return entry_guard([&] { return read_into(args, nargs); });
}
extern "C" PyObject* close_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return entry_guard([&] { return close_reader(args, nargs); });
}

// METH_FASTCALL without METH_KEYWORDS makes the arguments positional only; CPython itself rejects
// keywords. The all-null row marks the end of the table.
PyMethodDef methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_entry)), METH_FASTCALL,
     "open(fd, max_pixels) -> (reader, width, height, channels, bit_depth, interlaced)"},
    {"read_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_into_entry)), METH_FASTCALL,
     "read_into(reader, buffer): decode the next rows into buffer"},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(close_entry)), METH_FASTCALL,
     "close(reader): free the decoder"},
    {nullptr, nullptr, 0, nullptr},
};

// The size of 0 asks for no per-module state: whatever a reader needs lives in its capsule.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "tresvale_resize._png", "Native PNG row decoder.", 0, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tresvale

// Unlike the tresvale module, this one keeps no cached object; each call creates a module and
// hands its reference to the importer.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__png() {
    return tresvale::entry_guard([]() -> tresvale::Result<PyObject*> {
        PyObject* m = PyModule_Create(&tresvale::module_definition);
        if (m == nullptr) return tresvale::PyError::fetch();
        return m;
    });
}
