<?php
// Look-alike: text into an upload folder.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$W/wp-content/uploads/2026/12/notes.txt", 'meeting notes');
echo "BENIGN-OK\n";
