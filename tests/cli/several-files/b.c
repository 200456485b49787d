/* Calls bump once, then returns the externally defined counter as exit status. */
extern int count;
int main(void) {
  bump();
  return count;
}
