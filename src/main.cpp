// Process entry: everything happens in run_app once the shell exists.
#include "main/app.hpp"

int main(int argc, char** argv) { return vantrelo::run_app(argc, argv); }
