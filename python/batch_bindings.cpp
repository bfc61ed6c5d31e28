// The batch command's manifest parser, output-conflict check, table and output files, for
// echocancel.cluster: the cluster mode reads, checks and reports a manifest exactly as `echocancel
// batch` does. File names cross as bytes (os.fsencode/os.fsdecode on the Python side), since a
// manifest may hold names that are not UTF-8.
#include "batch_bindings.h"

#include <pybind11/stl.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "batch/manifest.h"
#include "batch/output_conflicts.h"
#include "batch/table.h"
#include "files/errors.h"
#include "files/output_files.h"

namespace py = pybind11;

namespace {

using RowTuple = py::tuple;  // (line, far, near, out, delay_ms or None, error)

// Turns a parsed row into the tuple Python sees. The element order is a contract with FromTuple,
// which reads the same six positions back by index, so the two must change together. Both branches
// for the delay are wrapped in py::object because the conditional needs one common type.
RowTuple ToTuple(const ManifestRow& row)
{
    return py::make_tuple(row.line, py::bytes(row.far), py::bytes(row.near), py::bytes(row.out),
                          row.delayMs ? py::object(py::int_(*row.delayMs)) : py::object(py::none()),
                          py::bytes(row.error));
}

// The inverse of ToTuple. A field of the wrong type makes its cast throw, so no half-filled row
// gets out.
ManifestRow FromTuple(const py::handle& item)
{
    const auto t = item.cast<py::tuple>();
    // Checked before indexing, so that a tuple with too many fields is refused as well as one with
    // too few.
    if (t.size() != 6)
        throw py::value_error("a manifest row is (line, far, near, out, delay_ms, error)");
    ManifestRow row;
    row.line = t[0].cast<int>();
    row.far = t[1].cast<std::string>();
    row.near = t[2].cast<std::string>();
    row.out = t[3].cast<std::string>();
    // None leaves delayMs empty, which keeps "no delay given" distinct from a delay of 0.
    if (!t[4].is_none())
        row.delayMs = t[4].cast<int>();
    row.error = t[5].cast<std::string>();
    return row;
}

// Keeps the order of the iterable; callers match results to their rows by position alone.
std::vector<ManifestRow> FromTuples(const py::iterable& rows)
{
    std::vector<ManifestRow> out;
    for (const py::handle item : rows)
        out.push_back(FromTuple(item));
    return out;
}

// Sets Python's error indicator first, since error_already_set picks up the pending error when it
// is constructed; pybind11 then hands that OSError to the caller. The GIL must be held.
[[noreturn]] void RaiseOsError(const CliError& e)
{
    PyErr_SetString(PyExc_OSError, e.what());
    throw py::error_already_set();
}

// One text output written as the tool writes its own: opened at once, so that a name that cannot
// be written is told before any work; complete under its name or not at all.
class PendingText {
public:
    // When opening fails the exception leaves the constructor, so Python never gets an object
    // without an open output.
    explicit PendingText(const std::string& path)
    {
        try {
            output_.emplace(path);
        } catch (const CliError& e) {
            RaiseOsError(e);
        }
    }
    // Works once: output_ is emptied on success and on a CliError alike, and a later call then
    // raises ValueError.
    void Commit(const std::string& text)
    {
        if (!output_)
            throw py::value_error("this output was committed already");
        try {
            output_->Write(text);
            CommitOutputs({&*output_});
        } catch (const CliError& e) {
            // Must come before RaiseOsError, which throws and so never reaches the reset at the
            // end.
            output_.reset();
            RaiseOsError(e);
        }
        output_.reset();
    }

private:
    // Holds a value from construction until Commit has finished with it.
    std::optional<PendingOutput> output_;
};

// The table of a result of echocancel.cluster.process_manifest (the form of `batch --json`).
std::string FormatTable(const std::string& tool, const std::string& workers, const py::dict& result)
{
    // Parallel vectors: results[i] belongs to rows[i], so each pass of the loop appends to both.
    std::vector<ManifestRow> rows;
    std::vector<RowResult> results;
    for (const py::handle item : result["rows"].cast<py::list>()) {
        const auto r = item.cast<py::dict>();
        // Only the line and the near name are filled in; the other fields keep their defaults.
        ManifestRow row;
        row.line = r["line"].cast<int>();
        row.near = r["near"].cast<std::string>();
        RowResult figures;
        figures.exitCode = r["exitCode"].cast<int>();
        // A failed row needs only its error: the figures' keys are not looked up and may be absent
        // from the dict.
        if (figures.exitCode != 0) {
            figures.error = r["error"].cast<std::string>();
        } else {
            figures.durationSeconds = r["durationSeconds"].cast<double>();
            figures.delayMs = r["delayMs"].cast<int>();
            figures.delayAutomatic = r["delayAutomatic"].cast<bool>();
            // None leaves the field as RowResult initialises it.
            if (!r["attenuationDb"].is_none())
                figures.attenuationDb = r["attenuationDb"].cast<double>();
            figures.suppressionShare = r["suppressionShare"].cast<double>();
        }
        rows.push_back(std::move(row));
        results.push_back(std::move(figures));
    }
    // Taken as given, not added up again from the rows.
    const auto t = result["totals"].cast<py::dict>();
    Totals totals;
    totals.ok = t["ok"].cast<size_t>();
    totals.failed = t["failed"].cast<size_t>();
    totals.durationSeconds = t["durationSeconds"].cast<double>();
    totals.wallSeconds = t["wallSeconds"].cast<double>();
    std::ostringstream out;
    PrintTable(out, tool, workers, rows, results, totals);
    std::string text = out.str();
    // Drops one final newline at most, so a text ending in two keeps one.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

}  // namespace

void AddBatchBindings(py::module_& m)
{
    m.def(
        "_parse_manifest",
        [](const py::bytes& text, const py::bytes& base) {
            // The bytes are copied with their length, so a NUL inside the text does not cut it
            // short.
            const std::vector<ManifestRow> rows = ParseManifest(std::string(text), std::string(base));
            py::list out;
            for (const ManifestRow& row : rows)
                out.append(ToTuple(row));
            return out;
        },
        py::arg("text"), py::arg("base"),
        "_parse_manifest(text, base)\n\nThe rows of a manifest's bytes as `echocancel batch` reads them: "
        "(line, far, near, out, delay_ms, error) tuples, names as bytes.");
    m.def(
        "_refuse_shared_outputs",
        [](const py::iterable& rows, const py::bytes& manifest) {
            // The refusals are written into these copies and the caller's tuples stay as they
            // were, which is why the errors go back as a list, one per row in row order.
            std::vector<ManifestRow> checked = FromTuples(rows);
            RefuseSharedOutputs(checked, std::string(manifest));
            py::list errors;
            for (const ManifestRow& row : checked)
                errors.append(py::bytes(row.error));
            return errors;
        },
        py::arg("rows"), py::arg("manifest"),
        "_refuse_shared_outputs(rows, manifest)\n\nEach row's error once the rows that write another row's "
        "file or the manifest are refused, as `echocancel batch` refuses them.");
    m.def(
        "_json_conflict",
        [](const py::iterable& rows, const py::bytes& manifest, const py::bytes& json) {
            return py::bytes(JsonConflict(FromTuples(rows), std::string(manifest), std::string(json)));
        },
        py::arg("rows"), py::arg("manifest"), py::arg("json"),
        "_json_conflict(rows, manifest, json)\n\nWhy json may not be the run's --json (b'' when it may).");
    m.def("_format_table", &FormatTable, py::arg("tool"), py::arg("workers"), py::arg("result"),
          "_format_table(tool, workers, result)\n\nThe table `echocancel batch` prints, for a result of "
          "process_manifest.");
    // pybind11 owns the object returned by the init function and deletes it with its Python
    // wrapper, committed or not. The path must be bytes, while commit takes bytes unchanged or a
    // str encoded as UTF-8.
    py::class_<PendingText>(m, "_PendingText",
                            "_PendingText(path)\n\nA text output written as the tool writes its own; OSError "
                            "names the file and the problem.")
        .def(py::init([](const py::bytes& path) { return new PendingText(std::string(path)); }), py::arg("path"))
        .def("commit", &PendingText::Commit, py::arg("text"),
             "commit(text)\n\nWrites text and puts the file in place.");
}
