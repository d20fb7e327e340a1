# Plug-in modules are installed into this package by their own distributions.
