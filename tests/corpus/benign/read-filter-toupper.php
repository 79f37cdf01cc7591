<?php
// Look-alike: a filter that encodes nothing.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_get_contents("php://filter/read=string.toupper/resource=$W/data/pages/start.txt");
echo "BENIGN-OK\n";
