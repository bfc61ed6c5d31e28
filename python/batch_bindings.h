// What echocancel.cluster shares with the batch command; added to the compiled module.
#pragma once
#include <pybind11/pybind11.h>

void AddBatchBindings(pybind11::module_& m);
