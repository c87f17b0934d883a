# Kelvaro's folders from the bottom up, as their libraries link: the code of a
# folder includes headers of its own folder and of folders before it here,
# never of one after it (CheckLayers.cmake checks this at every configuration).
# A subfolder with libraries of its own is a layer of its own; any other
# subfolder belongs to its folder. main.cpp, tests/ and bench/ stand above all.
set(KELVARO_LAYERS
    platform
    resources
    platform/widgets
    document
    probe/engine
    probe
    latency
    history
    board
    agent
    graph
    settings
    addressbook
    windows
    about
    app)
