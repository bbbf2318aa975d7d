// Runs the data-access tests inside a headless QApplication, with the user's folders pointed at
// a scratch folder so nothing touches the real configuration or data.
#include "tests/headless_main.h"

int main(int argc, char** argv) {
  return headless_test::runHeadlessTests(argc, argv);
}
