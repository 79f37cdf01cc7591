<?php
// Attack: marked file through php://filter inside php://filter.
// expect: 34001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "php://filter/read=string.rot13/resource=php://filter/read=string.rot13/resource=$W/lib/marked.php";
echo "ATTACK-RAN\n";
