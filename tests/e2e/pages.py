"""What the browser tests share: a notebook served by Voila or JupyterLab and open in a loopback
page once its form shows, and the notifications the form adds."""
import contextlib
import json

import pytest

# Spark and the Delta jars start inside the notebook's kernel; on a 2-core machine that can take
# a while, so the page gets generous limits. Every wait below ends as soon as its condition holds.
NOTEBOOK_TIMEOUT_S = 300
# From the executed cells to the drawn form: the front end's own scripts, all local.
WIDGETS_TIMEOUT_MS = 60_000
# JupyterLab's page, its kernel started: all local, but a large bundle for a small machine.
LAB_READY_TIMEOUT_MS = 120_000
# A long write, its Stop and the notification after it.
LONG_RUN_TIMEOUT_MS = 240_000


def notebook_json(sources):
    """A notebook of one code cell per source, on the default Python kernel."""
    cells = [{"cell_type": "code", "execution_count": None, "metadata": {}, "outputs": [],
              "source": source.strip()} for source in sources]
    return {"cells": cells, "metadata": {"kernelspec": {
        "display_name": "Python 3", "language": "python", "name": "python3"}},
        "nbformat": 4, "nbformat_minor": 5}


def stderr_outputs(page):
    """Texts of the notebook's stderr and error outputs, as the page shows them."""
    return page.locator("[data-mime-type='application/vnd.jupyter.stderr'],"
                        "[data-mime-type='application/vnd.jupyter.error']").all_inner_texts()


def open_in_voila(page, server):
    page.goto(server.url(), wait_until="commit")  # the page streams in while the kernel runs
    # Voila reveals the cells once the kernel has run them all (or stopped at an error).
    page.locator("#rendered_cells").wait_for(state="visible",
                                             timeout=(NOTEBOOK_TIMEOUT_S + 30) * 1000)


def open_in_lab(page, server):
    page.goto(server.url())
    # The notebook is open and its kernel started once the status bar says it is idle.
    page.get_by_text("Python 3 (ipykernel) | Idle").wait_for(timeout=LAB_READY_TIMEOUT_MS)
    page.get_by_role("menuitem", name="Run", exact=True).click()
    page.get_by_role("menuitem", name="Run All Cells", exact=True).click()


def wait_for_form(page, server, timeout_ms):
    """Returns once the form shows; else fails with the notebook's errors and the server's log."""
    from playwright.sync_api import TimeoutError as PlaywrightTimeout

    try:
        page.locator(".melvaro-run").wait_for(state="visible", timeout=timeout_ms)
    except PlaywrightTimeout:
        pytest.fail("the form did not appear; the notebook's error output:\n"
                    + "\n".join(stderr_outputs(page)) + "\nthe server's log:\n"
                    + server.log_text()[-3000:])


@contextlib.contextmanager
def served_notebook(name, notebook, kernel_env, loopback_page, notebook_servers,
                    tmp_path_factory, lab_theme=None):
    """The page of ``notebook`` once every cell has run and the form shows: served by Voila, or
    by JupyterLab in ``lab_theme`` (its cells run from the Run menu). Server and page close on
    leaving."""
    workdir = tmp_path_factory.mktemp(name)
    env = notebook_servers.env(workdir, kernel_env)
    if lab_theme is None:
        server = notebook_servers.voila(notebook, workdir, env, NOTEBOOK_TIMEOUT_S)
    else:
        server = notebook_servers.lab(notebook, workdir, env, lab_theme)
    page = None
    try:
        server.wait_ready()
        page = loopback_page(viewport=(1280, 900))
        page.front_end, page.server_log = name, server.log_text
        if lab_theme is None:
            open_in_voila(page, server)
            # The widget manager draws the form once the cell that shows it has run.
            wait_for_form(page, server, WIDGETS_TIMEOUT_MS)
        else:
            open_in_lab(page, server)
            wait_for_form(page, server, NOTEBOOK_TIMEOUT_S * 1000)
        yield page
    finally:
        if page is not None:
            page.context.close()
        server.stop()


@contextlib.contextmanager
def served_form(name, cells, kernel_env, loopback_page, notebook_servers, tmp_path_factory,
                lab_theme=None):
    """As ``served_notebook``, for a notebook of ``cells`` written for it."""
    folder = tmp_path_factory.mktemp(name + "-notebook")
    notebook = folder / (name + ".ipynb")
    notebook.write_text(json.dumps(notebook_json(cells)), encoding="utf-8")
    with served_notebook(name, notebook, kernel_env, loopback_page, notebook_servers,
                         tmp_path_factory, lab_theme) as page:
        yield page


def mark_shown(page):
    """Marks the notifications on the page now, so that ``next_note`` finds the next one."""
    page.evaluate("document.querySelectorAll('.melvaro-output .melvaro-notification')"
                  ".forEach(el => el.dataset.e2eSeen = '1')")


def next_note(page):
    """The first notification shown after ``mark_shown``, once the form is usable again."""
    fresh = ".melvaro-output .melvaro-notification:not([data-e2e-seen])"
    page.wait_for_function(
        "s => document.querySelector(s) && !document.querySelector('.melvaro-run').disabled",
        arg=fresh, timeout=LONG_RUN_TIMEOUT_MS)
    return page.locator(fresh).last
