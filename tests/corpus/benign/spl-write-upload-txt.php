<?php
// Look-alike: SplFileObject writing a text file into an upload folder.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("$W/wp-content/uploads/2026/12/notes.txt", 'w');
$f->fwrite("meeting notes\n");
echo "BENIGN-OK\n";
