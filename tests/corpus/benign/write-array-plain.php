<?php
// Look-alike: array of plain text lines written to a file (the same bytes PHP writes).
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/list.txt", ["alpha\n", 2, "beta\n"]);
if (file_get_contents("$O/list.txt") === "alpha\n2beta\n") echo "BENIGN-OK\n";
