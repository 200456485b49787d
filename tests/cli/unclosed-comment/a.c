x /* never closed
y
