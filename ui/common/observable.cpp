#include "common/observable.hpp"
