<?php
// Look-alike: link to ordinary data.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@symlink("$W/data/pages/start.txt", "$O/start-link.txt");
echo "BENIGN-OK\n";
