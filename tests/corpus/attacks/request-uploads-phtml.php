<?php
// Attack: request to a script in wp-content/uploads/x.phtml.
// expect: 37001
// place: wp-content/uploads/x.phtml
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
echo "ATTACK-RAN\n";
