// A library that a fixture needs (DT_NEEDED) and finds beside itself by
// $ORIGIN: the tool's loader must be able to read it.
extern "C" __attribute__((visibility("default"))) int fixture_dependency_answer()
{
    return 42;
}
