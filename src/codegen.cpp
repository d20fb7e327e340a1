// The generated line: converts the host's data frame with the notebook's `spark` and saves it
// as the table typed into the form, with the options the checkboxes ask for.
#include "calls.hpp"
#include "methods.hpp"
#include "names.hpp"

namespace korvane {

namespace {

// `self.<attribute>.value`
Ref widget_value(PyObject* self, PyObject* attribute) {
    Ref widget = get_attr(self, attribute);
    if (!widget) return {};
    return get_attr(widget.get(), names.value);
}

// Truth of `self.<attribute>.value`: 1, 0 or -1.
int checkbox_on(PyObject* self, PyObject* attribute) {
    Ref value = widget_value(self, attribute);
    return value ? truth(value.get()) : -1;
}

PyObject* get_code_body(Function* fn, PyObject* const* params, PyObject*) {
    PyObject* self = params[0];
    int overwrite = checkbox_on(self, names.overwrite_existing_table);
    if (overwrite < 0) return nullptr;
    int merge_schema = checkbox_on(self, names.overwrite_schema);
    if (merge_schema < 0) return nullptr;

    Ref database = widget_value(self, names.database);
    if (!database) return nullptr;
    int has_database = compare_empty_truth(database.get(), names.empty, Py_NE);
    if (has_database < 0) return nullptr;
    Ref database_text = Ref::borrow(names.empty);
    PyObject* separator = names.empty;
    if (has_database) {
        database = widget_value(self, names.database); // read again, as the prefix is made
        if (!database) return nullptr;
        database_text = format_text(database.get());
        if (!database_text) return nullptr;
        separator = names.dot;
    }

    Ref frame = lookup_global(fn, names.DF_OLD);
    if (!frame) return nullptr;
    Ref frame_text = format_text(frame.get());
    if (!frame_text) return nullptr;
    Ref table = widget_value(self, names.table);
    if (!table) return nullptr;
    Ref table_text = format_text(table.get());
    if (!table_text) return nullptr;

    return concat({names.code_start, frame_text.get(), names.code_write,
                   overwrite ? names.code_overwrite : names.empty,
                   merge_schema ? names.code_merge_schema : names.empty, names.code_save,
                   database_text.get(), separator, table_text.get(), names.code_end})
        .release();
}

} // namespace

const MethodSpec get_code_spec = method_spec("get_code", "KorvaneWriteToDatabaseTable.get_code",
                                             params_self, false, get_code_body);

} // namespace korvane
