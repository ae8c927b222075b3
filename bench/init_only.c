/* The yardstick of the tools' whole-process timings: a program that sets the
 * library up as qvnsmi does (console silenced, no trace log), initialises
 * it, and ends. */
#include <qvnml.h>

int main(void) {
  qvnml_set_console(-1);
  qvnml_set_trace_log(0);
  qvnml_init();
  qvnml_shutdown();
  return 0;
}
