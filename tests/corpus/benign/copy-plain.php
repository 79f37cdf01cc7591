<?php
// Look-alike: copy of ordinary data.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
copy("$W/data/pages/start.txt", "$O/start.txt");
echo "BENIGN-OK\n";
