// The form: __init__ builds the four widgets after the base class is initialised; render hands
// them to the host under the plug-in's title.
#include "calls.hpp"
#include "methods.hpp"
#include "names.hpp"

namespace korvane {

// Fills the instance once in the constructor and reads everything back through attributes at
// render time, so a widget the host has replaced in between is the one shown. Steps run in the
// order of the Python statements they stand for, and the first failure returns with its exception
// pending, leaving earlier assignments in place. The specs at the end tie each body to its name
// and parameter list.
PyObject* const* const params_self[1] = {&names.self};
PyObject* const* const params_self_exception[2] = {&names.self, &names.exception};

namespace {

// `super().__init__(**kwargs)` with the class the function is tied to, as a zero-argument
// super() in the class body would use.
int init_base(Function* fn, PyObject* self, PyObject* kwargs) {
    // klass stays NULL until create_class ties the function, after the metaclass call returns.
    if (fn->klass == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        return -1;
    }
    // The search starts after the tied class, not after type(self), which in a subclass would find
    // this __init__ again and recurse.
    Ref super = call(reinterpret_cast<PyObject*>(&PySuper_Type), {fn->klass, self});
    if (!super) return -1;
    Ref base_init = get_attr(super.get(), names.__init__);
    if (!base_init) return -1;
    // kwargs is a dict even when the caller passed none, since Binder::finish makes one for a spec
    // that collects keywords.
    Ref result = call_with_dict(base_init.get(), kwargs);
    return result ? 0 : -1;
}

// `self.<attribute> = widgets.Checkbox(value=False, description=<label>)` and then
// `self.<attribute>.add_class("melvaro-checkbox")`.
int make_checkbox(Function* fn, PyObject* self, PyObject* attribute, PyObject* label_name) {
    Ref widgets = lookup_global(fn, names.widgets);
    if (!widgets) return -1;
    Ref checkbox_type = get_attr(widgets.get(), names.Checkbox);
    if (!checkbox_type) return -1;
    Ref label = lookup_global(fn, label_name);
    if (!label) return -1;
    Ref checkbox = call(checkbox_type.get(), {Py_False, label.get()}, names.kw_checkbox);
    if (!checkbox || set_attr(self, attribute, checkbox.get()) < 0) return -1;
    // Read back instead of reusing checkbox: a __setattr__ or descriptor on self may have stored
    // something else.
    Ref stored = get_attr(self, attribute);
    if (!stored) return -1;
    return call_method_dropping(stored.get(), names.add_class, names.checkbox_class);
}

PyObject* init_body(Function* fn, PyObject* const* params, PyObject* kwargs) {
    PyObject* self = params[0];
    if (init_base(fn, self, kwargs) < 0) return nullptr;

    Ref text = lookup_global(fn, names.Text);
    if (!text) return nullptr;
    Ref database = call(text.get(),
                        {names.database_description, names.database_placeholder, names.empty,
                         Py_True, names.xl, self},
                        names.kw_database_field);
    if (!database || set_attr(self, names.database, database.get()) < 0) return nullptr;

    // Looked up afresh, because the calls above can run host code that rebinds the global.
    text = lookup_global(fn, names.Text);
    if (!text) return nullptr;
    Ref table = call(text.get(), {names.table_description, names.empty, names.xl, self},
                     names.kw_table_field);
    if (!table || set_attr(self, names.table, table.get()) < 0) return nullptr;

    if (make_checkbox(fn, self, names.overwrite_existing_table, names.OVERWRITE_TABLE_LABEL) < 0 ||
        make_checkbox(fn, self, names.overwrite_schema, names.OVERWRITE_SCHEMA_LABEL) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* render_body(Function*, PyObject* const* params, PyObject*) {
    PyObject* self = params[0];
    if (call_method_dropping(self, names.set_title, names.title) < 0) return nullptr;
    // Loaded before the widgets are read, as Python evaluates a method before its arguments, so a
    // missing set_content is reported first.
    Method set_content = Method::load(self, names.set_content);
    if (!set_content) return nullptr;
    Ref database = get_attr(self, names.database);
    if (!database) return nullptr;
    Ref table = get_attr(self, names.table);
    if (!table) return nullptr;
    // The constructor here never assigns spacer, so it has to come from elsewhere on self.
    Ref spacer = get_attr(self, names.spacer);
    if (!spacer) return nullptr;
    Ref overwrite_table = get_attr(self, names.overwrite_existing_table);
    if (!overwrite_table) return nullptr;
    Ref overwrite_schema = get_attr(self, names.overwrite_schema);
    if (!overwrite_schema) return nullptr;
    // The array borrows its pointers, so the Refs above must outlive the call. It has six slots
    // for five arguments: the leading null is not counted.
    PyObject* stack[] = {nullptr,      database.get(),        table.get(),
                         spacer.get(), overwrite_table.get(), overwrite_schema.get()};
    Ref result = set_content.call(stack, 5);
    if (!result) return nullptr;
    Py_RETURN_NONE;
}

} // namespace

const MethodSpec init_spec =
    method_spec("__init__", "KorvaneWriteToDatabaseTable.__init__", params_self, true, init_body);
// With one parameter and no **kwargs, obj.render() skips the Binder, while obj.render(x=1) goes
// through it and raises TypeError.
const MethodSpec render_spec =
    method_spec("render", "KorvaneWriteToDatabaseTable.render", params_self, false, render_body);

} // namespace korvane
