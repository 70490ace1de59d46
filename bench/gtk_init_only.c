/* What a second launch costs when it brings up the toolkit before it hands off: a program linked
 * with GTK alone that initialises it and exits. */
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  return 0;
}
