<?php
// Look-alike: image into an upload folder.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$W/wp-content/uploads/2026/12/new.gif", "GIF89a\x01\x00\x01\x00");
echo "BENIGN-OK\n";
