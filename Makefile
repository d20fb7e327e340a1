# Shortcuts for the scripts; each sets up what it needs first.
.PHONY: demo test check-reliability bench screenshots format

demo:
	bash scripts/demo.sh $(ARGS)

test:
	bash scripts/test.sh

check-reliability:
	bash scripts/check-reliability.sh

bench:
	bash scripts/bench.sh

screenshots:
	bash scripts/screenshots.sh

format:
	clang-format -i src/*.cpp src/*.hpp
