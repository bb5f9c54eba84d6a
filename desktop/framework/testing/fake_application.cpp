#include "testing/fake_application.h"
