"""The example notebook runs headless from top to bottom on the local platform."""
from pathlib import Path

import pytest

pytestmark = pytest.mark.spark

NOTEBOOK = Path(__file__).resolve().parents[2] / "examples" / "write_to_table.ipynb"


def _text(cell):
    parts = []
    for output in cell.get("outputs", []):
        if output.get("output_type") == "stream":
            parts.append(output["text"])
        elif "data" in output:
            parts.append(output["data"].get("text/plain", ""))
    return "".join(parts)


def test_example_notebook_writes_and_reads_the_table(tmp_path, monkeypatch):
    import nbformat
    from nbclient import NotebookClient

    monkeypatch.setenv("KORVANE_HOME", str(tmp_path / "home"))
    notebook = nbformat.read(str(NOTEBOOK), as_version=4)
    NotebookClient(notebook, timeout=300, kernel_name="python3",
                   resources={"metadata": {"path": str(tmp_path)}}).execute()

    code_cells = [cell for cell in notebook.cells if cell.cell_type == "code"]
    assert "default table format: delta" in _text(code_cells[0])
    form = code_cells[2]["outputs"]
    assert any("application/vnd.jupyter.widget-view+json" in o.get("data", {}) for o in form)
    assert _text(code_cells[3]).splitlines() == [
        "success", 'spark.createDataFrame(df).write.mode("overwrite").saveAsTable("notebook_cities")']
    shown = _text(code_cells[4])
    for city in ("Lisbon", "Oslo", "Quito"):
        assert city in shown
    failed = _text(code_cells[5]).splitlines()
    assert failed[0] == "error"
    assert failed[1].startswith("The table already exists.")
    assert (tmp_path / "home" / "warehouse" / "notebook_cities" / "_delta_log").is_dir()
